#include "core/leak_nft.h"

#include <algorithm>
#include <stdexcept>

namespace {

using Match = LeakPolicy::Match;

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return "{ " + text + " }";
}

bool safeInterfaceName(const std::string& name) {
    return !name.empty() && name.size() < 16 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

// Router and neighbour discovery and the multicast listener messages that IPv6 needs on a link.
const char* const kDiscoveryTypes =
    "{ nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
    "nd-redirect, mld-listener-query, mld-listener-report, mld-listener-done, "
    "mld2-listener-report }";

enum class Way { out, in };

// The lines of one chain: each rule of the policy in its order, seen from one direction.
std::vector<std::string> chainLines(const LeakPolicy& policy, Way way) {
    const bool out = way == Way::out;
    const std::string iface = out ? "oifname" : "iifname";
    const std::string addr = out ? "daddr" : "saddr";
    std::vector<std::string> lines;
    for (const LeakPolicy::Rule& rule : policy.rules()) {
        switch (rule.match) {
        case Match::loopback:
            lines.push_back(iface + " \"lo\" accept");
            break;
        case Match::tunnel:
            lines.push_back(iface + " \"" + policy.tunnelInterface + "\" accept");
            // Answers to what was allowed out (the core's connections among them).
            if (!out)
                lines.push_back("ct state established,related accept");
            break;
        case Match::neighbourDiscovery:
            lines.push_back(std::string("icmpv6 type ") + kDiscoveryTypes + " accept");
            break;
        case Match::dhcp4:
            lines.push_back(out ? "udp sport 68 udp dport 67 accept"
                                : "udp sport 67 udp dport 68 accept");
            break;
        case Match::dhcp6:
            lines.push_back(out ? "udp sport 546 udp dport 547 accept"
                                : "udp sport 547 udp dport 546 accept");
            break;
        case Match::ipv6BeyondLinkLocal:
            lines.push_back("ip6 " + addr + " != " + joined(lanRangesV6()) + " jump refuse");
            break;
        case Match::core:
            // Only outgoing packets carry their socket's owner; the answers are established.
            if (out && policy.coreUid)
                lines.push_back("meta skuid " + std::to_string(*policy.coreUid) + " accept");
            break;
        case Match::dnsOutsideTunnel:
            if (out)
                lines.push_back("meta l4proto { tcp, udp } th dport 53 jump refuse");
            break;
        case Match::lan:
            lines.push_back("ip " + addr + " " + joined(lanRangesV4()) + " accept");
            if (policy.hostHasIpv6)
                lines.push_back("ip6 " + addr + " " + joined(lanRangesV6()) + " accept");
            break;
        case Match::everything:
            lines.push_back("jump refuse");
            break;
        }
    }
    return lines;
}

std::string chain(const std::string& name, const std::string& hook,
                  const std::vector<std::string>& lines) {
    std::string text = "\tchain " + name + " {\n";
    text += "\t\ttype filter hook " + hook + " priority filter; policy accept;\n";
    for (const std::string& line : lines)
        text += "\t\t" + line + "\n";
    return text + "\t}\n";
}

} // namespace

std::string nftDeleteTable() {
    return "table inet lumivor\ndelete table inet lumivor\n";
}

std::string renderNftRuleset(const LeakPolicy& policy) {
    if (!safeInterfaceName(policy.tunnelInterface))
        throw std::invalid_argument("unsuitable adapter name for the leak policy");
    std::string text = nftDeleteTable();
    text += "table inet lumivor {\n";
    // Refused, not dropped: TCP gets a reset, everything else "administratively prohibited",
    // so the sender fails at once.
    text += "\tchain refuse {\n"
            "\t\tmeta l4proto tcp reject with tcp reset\n"
            "\t\treject with icmpx type admin-prohibited\n"
            "\t}\n";
    text += chain("output", "output", chainLines(policy, Way::out));
    text += chain("input", "input", chainLines(policy, Way::in));
    return text + "}\n";
}
