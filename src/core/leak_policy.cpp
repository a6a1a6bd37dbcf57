#include "core/leak_policy.h"

using Match = LeakPolicy::Match;
using Verdict = LeakPolicy::Verdict;

std::vector<LeakPolicy::Rule> LeakPolicy::rules() const {
    std::vector<Rule> list;
    list.push_back({Match::loopback, Verdict::allow});
    list.push_back({Match::tunnel, Verdict::allow});
    // IPv6 needs router and neighbour discovery on the link even when nothing else may pass;
    // the refusal of global IPv6 comes before the core and the LAN, so neither reaches it.
    if (hostHasIpv6)
        list.push_back({Match::neighbourDiscovery, Verdict::allow});
    list.push_back({Match::dhcp4, Verdict::allow});
    if (hostHasIpv6) {
        list.push_back({Match::dhcp6, Verdict::allow});
        list.push_back({Match::ipv6BeyondLinkLocal, Verdict::refuse});
    }
    if (coreUid || !coreExecutable.empty())
        list.push_back({Match::core, Verdict::allow});
    // Before the LAN: the router's resolver is on the LAN, and a name looked up there goes out
    // in clear.
    list.push_back({Match::dnsOutsideTunnel, Verdict::refuse});
    if (allowLan)
        list.push_back({Match::lan, Verdict::allow});
    list.push_back({Match::everything, Verdict::refuse});
    return list;
}

const std::vector<std::string>& lanRangesV4() {
    static const std::vector<std::string> ranges{
        "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
        "169.254.0.0/16", "224.0.0.0/4",   "255.255.255.255/32",
    };
    return ranges;
}

const std::vector<std::string>& lanRangesV6() {
    static const std::vector<std::string> ranges{"fe80::/10", "ff02::/16"};
    return ranges;
}

const char* leakMatchName(Match match) {
    switch (match) {
    case Match::loopback:
        return "loopback";
    case Match::tunnel:
        return "tunnel";
    case Match::neighbourDiscovery:
        return "neighbour-discovery";
    case Match::dhcp4:
        return "dhcp4";
    case Match::dhcp6:
        return "dhcp6";
    case Match::ipv6BeyondLinkLocal:
        return "ipv6-beyond-link-local";
    case Match::core:
        return "core";
    case Match::dnsOutsideTunnel:
        return "dns-outside-tunnel";
    case Match::lan:
        return "lan";
    case Match::everything:
        return "everything";
    }
    return "?";
}
