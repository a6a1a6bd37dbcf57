#pragma once

// Free of Qt: the Windows filter installer includes this header.

#include "core/leak_policy.h"

#include <cstdint>
#include <string>
#include <vector>

// The Windows form of a leak policy: filters for the Windows Filtering Platform, described as
// plain values so the list can be built and checked on any system. The installer
// (platform/windows/wfp_leak_filters_win32.cpp) turns each description into one filter of its
// own sublayer, where the filter with the highest weight that matches decides.

enum class WfpLayer { connectV4, connectV6, acceptV4, acceptV6 };
enum class WfpAction { permit, block };

enum class WfpField {
    loopback,       // the packet stays on this machine (a flag of the connection)
    localInterface, // `value` is the adapter's name, looked up when the filters are installed
    appId,          // `value` is the executable's full path
    protocol,       // IP protocol number
    localPort,
    remotePort,
    icmpType, // ICMP(v6) type, carried where the ports are for ICMP
    remoteAddress,
};

// One condition. Conditions on different fields must all hold; several conditions on the same
// field are alternatives.
struct WfpCondition {
    WfpField field;
    // A number, an address with its prefix length ("10.0.0.0/8", "fe80::/10"), a name or a path.
    std::string value;
    // Set for a range: `value` is its first and `high` its last value (numbers or addresses).
    std::string high;
    bool operator==(const WfpCondition&) const = default;
};

struct WfpFilter {
    std::string name; // the policy rule it comes from
    WfpLayer layer;
    WfpAction action;
    std::uint8_t weight; // 0..15, higher first
    std::vector<WfpCondition> conditions;
    bool operator==(const WfpFilter&) const = default;
};

// The filters of `policy`, rule by rule in its order, each rule on the layers it concerns.
std::vector<WfpFilter> wfpFilters(const LeakPolicy& policy);

// One line a filter: "connect-v4 permit w15 loopback: flag=loopback", for logs and tests.
std::string describeWfpFilter(const WfpFilter& filter);
const char* wfpLayerName(WfpLayer layer);
