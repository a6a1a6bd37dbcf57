// The update manifest reader and the version comparison on arbitrary input: a result, none or
// an UpdateError, nothing else.
#include "core/update_manifest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto manifest = nlohmann::json::parse(data, data + size, nullptr, false);
    if (manifest.is_discarded())
        return 0;
    for (const char* platform : {"windows", "linux"}) {
        try {
            if (const auto build = parseManifest(manifest, platform)) {
                (void)build->isInstaller();
                (void)compareVersions(build->version);
            }
        } catch (const UpdateError&) {
        }
    }
    return 0;
}
