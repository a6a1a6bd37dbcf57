// A subscription body from the service: plain links or Base64. Whatever the bytes, parsing must
// not crash, and what it yields must feed the server list and the core configuration.
#include "core/routing_profile.h"
#include "core/servers.h"
#include "core/subscription.h"
#include "core/xray_config.h"

#include <QString>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString body =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto endpoints = parseEndpoints(body);
    const auto list = buildServerList(endpoints);
    if (!endpoints.empty() && list.size() < endpoints.size())
        __builtin_trap();
    (void)resolveChoice(list, QStringLiteral("auto"));
    for (const VlessEndpoint& endpoint : endpoints) {
        if (endpoint.host.isEmpty() || endpoint.uuid.isEmpty())
            __builtin_trap();
    }
    for (const QString& ip : serverIps(endpoints)) {
        if (!isDottedIpv4(ip))
            __builtin_trap();
    }
    if (!endpoints.empty()) {
        RoutingProfile profile;
        profile.proxySites = {QStringLiteral("geosite:youtube")};
        (void)buildConfig(endpoints, profile, profile).dump();
    }
    return 0;
}
