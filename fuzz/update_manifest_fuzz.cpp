// The update manifest reader and the version comparison on arbitrary input: a result, none or
// an UpdateError, nothing else.
#include "core/update_manifest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const char* platform : {"windows", "linux"}) {
        try {
            if (const auto build = readManifest(body, platform)) {
                (void)build->isInstaller();
                // An order: every version equals itself, and swapping the sides flips the sign.
                const int newer = compareVersions(build->version);
                if (compareVersions(build->version, build->version) != 0)
                    __builtin_trap();
                const int older =
                    compareVersions(QString::fromLatin1(appinfo::kVersion), build->version);
                if ((newer > 0) != (older < 0) || (newer == 0) != (older == 0))
                    __builtin_trap();
            }
        } catch (const UpdateError&) {
        }
    }
    return 0;
}
