// Routing links arrive in the subscription's "routing" header. Whatever the text, parsing must
// not crash: it gives a profile, none, or the one error that is passed on (a list or the hosts
// of the wrong JSON type). A profile it gives must build a core configuration.
#include "core/routing_profile.h"
#include "core/xray_config.h"

#include <QString>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::optional<RoutingProfile> profile;
    try {
        profile = parseRoutingLink(text);
    } catch (const RoutingTypeError&) {
        return 0;
    }
    if (!profile)
        return 0;
    VlessEndpoint endpoint;
    endpoint.uuid = QStringLiteral("id");
    endpoint.host = QStringLiteral("203.0.113.5");
    (void)buildConfig({endpoint}, *profile, *profile).dump();
    VlessEndpoint second = endpoint;
    second.port = 8443;
    (void)buildConfig({endpoint, second}, *profile, *profile).dump();
    return 0;
}
