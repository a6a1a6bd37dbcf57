#pragma once

// Free of Qt: the Windows filter installer (a Win32 file checked by the MinGW build) includes
// this header.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What may leave or reach this machine while the user wants the VPN on, whether or not the
// tunnel is up at the moment. Everything that is not allowed is refused fast (a TCP reset or an
// ICMP "administratively prohibited"), never dropped silently, so applications fail at once
// instead of hanging until the tunnel is back.
struct LeakPolicy {
    // The core's TUN adapter (the `name` of the configuration's TUN inbound).
    std::string tunnelInterface = "Lumivor";
    // Linux: the core runs as its own system user; its traffic goes around the tunnel.
    std::optional<std::uint32_t> coreUid;
    // Windows: the core's executable, whose connections go around the tunnel.
    std::string coreExecutable;
    // The user's "allow the local network" choice: private ranges and link-local addresses.
    bool allowLan = false;
    // False on a host whose IPv6 is switched off: every IPv6 step is left out.
    bool hostHasIpv6 = true;

    // What a rule matches. The first rule that matches a packet decides.
    enum class Match {
        loopback,            // the loopback interface
        tunnel,              // the TUN adapter
        neighbourDiscovery,  // ICMPv6 router/neighbour discovery and multicast listener messages
        dhcp4,               // a DHCPv4 client's exchange with the LAN's server
        dhcp6,               // a DHCPv6 client's exchange
        ipv6BeyondLinkLocal, // IPv6 to or from anything but fe80::/10 and ff02::/16
        core,                // the core's own connections (its uid or its executable)
        dnsOutsideTunnel,    // port 53, TCP or UDP, anywhere else than the adapter
        lan,                 // private IPv4 ranges, link-local and local multicast
        everything,
    };
    enum class Verdict { allow, refuse };
    struct Rule {
        Match match;
        Verdict verdict;
        bool operator==(const Rule&) const = default;
    };

    // The rules in the order they are checked.
    std::vector<Rule> rules() const;

    bool operator==(const LeakPolicy&) const = default;
};

// The networks counted as the local network when the LAN is allowed.
const std::vector<std::string>& lanRangesV4();
const std::vector<std::string>& lanRangesV6();

// A short name of a rule's match ("loopback", "dns-outside-tunnel", ...), for logs and texts.
const char* leakMatchName(LeakPolicy::Match match);

// The TUN inbound's addresses: the adapter's own address and the resolver address that the
// system is pointed at. Packets to the resolver address go into the adapter, where the core's
// first routing rule hands port 53 to its DNS.
inline constexpr const char* kTunnelGateway = "172.19.0.1/30";
inline constexpr const char* kTunnelDns = "172.19.0.2";
