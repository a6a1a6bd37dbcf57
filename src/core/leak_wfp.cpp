#include "core/leak_wfp.h"

namespace {

using Match = LeakPolicy::Match;

const std::vector<WfpLayer> kV4{WfpLayer::connectV4, WfpLayer::acceptV4};
const std::vector<WfpLayer> kV6{WfpLayer::connectV6, WfpLayer::acceptV6};
const std::vector<WfpLayer> kAll{WfpLayer::connectV4, WfpLayer::connectV6, WfpLayer::acceptV4,
                                 WfpLayer::acceptV6};
const std::vector<WfpLayer> kConnect{WfpLayer::connectV4, WfpLayer::connectV6};

bool isV6(WfpLayer layer) {
    return layer == WfpLayer::connectV6 || layer == WfpLayer::acceptV6;
}

WfpCondition equal(WfpField field, std::string value) {
    return {field, std::move(value), {}};
}

// IPv6 outside the link-local unicast and multicast ranges, as three ranges of addresses.
std::vector<WfpCondition> beyondLinkLocal() {
    return {
        {WfpField::remoteAddress, "::", "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {WfpField::remoteAddress, "fec0::", "ff01:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {WfpField::remoteAddress, "ff03::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
}

// A DHCP client's exchange: sent from the client port to the server port, and the answers
// received on the client port (local and remote ports are the same both ways).
std::vector<WfpCondition> dhcp(const char* clientPort, const char* serverPort) {
    return {equal(WfpField::protocol, "17"), equal(WfpField::localPort, clientPort),
            equal(WfpField::remotePort, serverPort)};
}

} // namespace

std::vector<WfpFilter> wfpFilters(const LeakPolicy& policy) {
    std::vector<WfpFilter> filters;
    const std::vector<LeakPolicy::Rule> rules = policy.rules();
    // Weights from 15 down, one step per rule: the first rule that matches wins.
    int weight = 15;
    for (const LeakPolicy::Rule& rule : rules) {
        const WfpAction action =
            rule.verdict == LeakPolicy::Verdict::allow ? WfpAction::permit : WfpAction::block;
        const auto add = [&](const std::vector<WfpLayer>& layers, auto conditionsFor) {
            for (WfpLayer layer : layers)
                filters.push_back({leakMatchName(rule.match), layer, action,
                                   static_cast<std::uint8_t>(weight), conditionsFor(layer)});
        };
        const auto none = [](WfpLayer) { return std::vector<WfpCondition>{}; };
        switch (rule.match) {
        case Match::loopback:
            add(kAll, [](WfpLayer) { return std::vector{equal(WfpField::loopback, "1")}; });
            break;
        case Match::tunnel:
            add(kAll, [&](WfpLayer) {
                return std::vector{equal(WfpField::localInterface, policy.tunnelInterface)};
            });
            break;
        case Match::neighbourDiscovery:
            add(kV6, [](WfpLayer) {
                return std::vector<WfpCondition>{equal(WfpField::protocol, "58"),
                                                 {WfpField::icmpType, "130", "137"},
                                                 equal(WfpField::icmpType, "143")};
            });
            break;
        case Match::dhcp4:
            add(kV4, [](WfpLayer) { return dhcp("68", "67"); });
            break;
        case Match::dhcp6:
            add(kV6, [](WfpLayer) { return dhcp("546", "547"); });
            break;
        case Match::ipv6BeyondLinkLocal:
            add(kV6, [](WfpLayer) { return beyondLinkLocal(); });
            break;
        case Match::core:
            if (!policy.coreExecutable.empty())
                add(kAll, [&](WfpLayer) {
                    return std::vector{equal(WfpField::appId, policy.coreExecutable)};
                });
            break;
        case Match::dnsOutsideTunnel:
            add(kConnect, [](WfpLayer) { return std::vector{equal(WfpField::remotePort, "53")}; });
            break;
        case Match::lan:
            add(policy.hostHasIpv6 ? kAll : kV4, [](WfpLayer layer) {
                std::vector<WfpCondition> conditions;
                for (const std::string& range : isV6(layer) ? lanRangesV6() : lanRangesV4())
                    conditions.push_back(equal(WfpField::remoteAddress, range));
                return conditions;
            });
            break;
        case Match::everything:
            add(kAll, none);
            break;
        }
        --weight;
    }
    return filters;
}

const char* wfpLayerName(WfpLayer layer) {
    switch (layer) {
    case WfpLayer::connectV4:
        return "connect-v4";
    case WfpLayer::connectV6:
        return "connect-v6";
    case WfpLayer::acceptV4:
        return "accept-v4";
    case WfpLayer::acceptV6:
        return "accept-v6";
    }
    return "?";
}

namespace {
const char* fieldName(WfpField field) {
    switch (field) {
    case WfpField::loopback:
        return "loopback";
    case WfpField::localInterface:
        return "local-interface";
    case WfpField::appId:
        return "app";
    case WfpField::protocol:
        return "protocol";
    case WfpField::localPort:
        return "local-port";
    case WfpField::remotePort:
        return "remote-port";
    case WfpField::icmpType:
        return "icmp-type";
    case WfpField::remoteAddress:
        return "remote-address";
    }
    return "?";
}
} // namespace

std::string describeWfpFilter(const WfpFilter& filter) {
    std::string text = std::string(wfpLayerName(filter.layer)) + " " +
                       (filter.action == WfpAction::permit ? "permit" : "block") + " w" +
                       std::to_string(filter.weight) + " " + filter.name;
    const char* separator = ":";
    for (const WfpCondition& condition : filter.conditions) {
        text += std::string(separator) + " " + fieldName(condition.field) + "=" + condition.value;
        if (!condition.high.empty())
            text += ".." + condition.high;
        separator = ",";
    }
    return text;
}
