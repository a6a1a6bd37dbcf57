// Free of Qt
#pragma once

// The choice of the underlay (the network the tunnel runs over) among the default routes,
// shared by the Linux and Windows watchers. Plain C++ so the Win32 side can use it.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One IPv4 default route as the system lists it.
struct UnderlayRoute {
    unsigned interfaceIndex = 0;
    std::string interfaceName;
    std::string gateway; // dotted IPv4; empty for a route straight onto the link
    std::string source;  // the interface's IPv4 address used for it; empty when it has none
    std::uint64_t metric = 0;
    bool interfaceUp = true;

    bool operator==(const UnderlayRoute&) const = default;
};

// True when `name` begins with `prefix`, letters compared without case.
inline bool startsWithIgnoringCase(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size())
        return false;
    return std::equal(prefix.begin(), prefix.end(), name.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

// The route traffic would take outside the tunnel: the lowest metric among the default routes
// whose interface is up, has an IPv4 address and is not the tunnel adapter (its name begins
// with `tunnelPrefix`). Equal metrics go to the lower interface index, so the answer does not
// depend on the order the system lists them in. None when no route qualifies.
inline std::optional<UnderlayRoute> pickUnderlay(const std::vector<UnderlayRoute>& routes,
                                                 const std::string& tunnelPrefix) {
    const UnderlayRoute* best = nullptr;
    for (const UnderlayRoute& route : routes) {
        if (!route.interfaceUp || route.source.empty() ||
            startsWithIgnoringCase(route.interfaceName, tunnelPrefix))
            continue;
        if (!best || route.metric < best->metric ||
            (route.metric == best->metric && route.interfaceIndex < best->interfaceIndex))
            best = &route;
    }
    if (!best)
        return std::nullopt;
    return *best;
}
