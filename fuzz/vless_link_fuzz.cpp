// One line of a subscription: whatever the text, parsing must not crash, and an accepted link
// must give a usable endpoint whose outbound and list entry can be built.
#include "core/servers.h"
#include "core/subscription.h"
#include "core/xray_config.h"

#include <QString>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString line =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto endpoint = VlessEndpoint::parse(line);
    if (!endpoint)
        return 0;
    if (endpoint->uuid.isEmpty() || endpoint->host.isEmpty() || endpoint->port < 0 ||
        endpoint->port > 65535)
        __builtin_trap();
    // The same link parses the same way again (the parser is a pure function of the text).
    if (VlessEndpoint::parse(line) != endpoint)
        __builtin_trap();
    const auto outbound = vlessOutbound(QStringLiteral("proxy"), *endpoint);
    (void)outbound.dump();
    const auto list = buildServerList({*endpoint});
    if (list.empty() || list.back().id != endpoint->identity())
        __builtin_trap();
    (void)list.back().subtitle();
    return 0;
}
