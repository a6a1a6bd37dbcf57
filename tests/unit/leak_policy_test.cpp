/*
 * Checks the leak policy and its two renderings, an nftables ruleset and a list of WFP filters.
 * The policy is an ordered list of allow and refuse rules, built from the core's uid and
 * executable, the LAN switch and whether the host has IPv6. Rule order is checked directly, and
 * both renderings are compared with golden text files for four LAN/IPv6 variants. When run as
 * root, nft also checks the ruleset in a fresh network namespace. A small model of WFP arbitration
 * then decides sample connections against the filter list, and a final test ties filter weights to
 * rule order.
 */
#include "core/leak_nft.h"
#include "core/leak_policy.h"
#include "core/leak_wfp.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

using Match = LeakPolicy::Match;
using Verdict = LeakPolicy::Verdict;

namespace {

// Sets both a uid and a Windows executable path, so one policy feeds both renderings and the core
// rule is present.
LeakPolicy policy(bool allowLan, bool ipv6) {
    LeakPolicy p;
    p.coreUid = 990;
    p.coreExecutable = "C:\\Program Files\\Q-VPN\\core\\lumivor-core.exe";
    p.allowLan = allowLan;
    p.hostHasIpv6 = ipv6;
    return p;
}

// Reads a golden file from the leak_golden folder of the source tree. If the file can't be opened,
// it returns a marker text naming the file, so the comparison fails with a readable difference.
std::string golden(const std::string& name) {
    QFile file(QStringLiteral(QVPN_SOURCE_DIR "/tests/unit/leak_golden/") +
               QString::fromStdString(name));
    if (!file.open(QIODevice::ReadOnly))
        return "(missing " + name + ")";
    return file.readAll().toStdString();
}

// Writes one describeWfpFilter line per filter, in list order, so the golden file also fixes the
// order of the filters.
std::string wfpText(const LeakPolicy& p) {
    std::string text;
    for (const WfpFilter& filter : wfpFilters(p))
        text += describeWfpFilter(filter) + "\n";
    return text;
}

struct Variant {
    bool allowLan;
    bool ipv6;
    const char* file; // suffix of the golden files
};

class LeakPolicyVariants : public testing::TestWithParam<Variant> {};

} // namespace

// Each rule prints as + or - followed by its match name. Across the three policies checked here,
// the IPv6 rules follow hostHasIpv6 and lan appears only when allowed, after the DNS refusal. A
// default-built policy has the IPv6 rules but no core rule.
TEST(LeakPolicy, RulesInTheirOrder) {
    const auto matches = [](const LeakPolicy& p) {
        std::vector<std::string> names;
        for (const LeakPolicy::Rule& rule : p.rules())
            names.push_back(std::string(rule.verdict == Verdict::allow ? "+" : "-") +
                            leakMatchName(rule.match));
        return names;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(matches(policy(false, true)),
              (Names{"+loopback", "+tunnel", "+neighbour-discovery", "+dhcp4", "+dhcp6",
                     "-ipv6-beyond-link-local", "+core", "-dns-outside-tunnel", "-everything"}));
    // The LAN comes after the DNS refusal: the router's resolver stays refused.
    EXPECT_EQ(matches(policy(true, false)), (Names{"+loopback", "+tunnel", "+dhcp4", "+core",
                                                   "-dns-outside-tunnel", "+lan", "-everything"}));
    // Without a core to name, nothing goes around the tunnel.
    LeakPolicy anonymous;
    EXPECT_EQ(matches(anonymous),
              (Names{"+loopback", "+tunnel", "+neighbour-discovery", "+dhcp4", "+dhcp6",
                     "-ipv6-beyond-link-local", "-dns-outside-tunnel", "-everything"}));
}

TEST_P(LeakPolicyVariants, NftRulesetMatchesItsGoldenText) {
    const Variant v = GetParam();
    EXPECT_EQ(renderNftRuleset(policy(v.allowLan, v.ipv6)),
              golden(std::string("nft_") + v.file + ".txt"));
}

TEST_P(LeakPolicyVariants, WfpFilterListMatchesItsGoldenText) {
    const Variant v = GetParam();
    EXPECT_EQ(wfpText(policy(v.allowLan, v.ipv6)), golden(std::string("wfp_") + v.file + ".txt"));
}

// The ruleset is what the kernel gets: nft itself must accept it (checked without applying,
// in a network namespace of its own).
TEST_P(LeakPolicyVariants, NftAcceptsTheRuleset) {
    // -c only checks the ruleset, and unshare -n gives nft an empty network namespace, so the
    // host's own tables are never touched. The ruleset is fed on standard input through -f -.
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("nft")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        GTEST_SKIP() << "needs root, nft and unshare";
    const Variant v = GetParam();
    QProcess nft;
    nft.start(QStringLiteral("unshare"), {"-n", "nft", "-c", "-f", "-"});
    nft.write(QByteArray::fromStdString(renderNftRuleset(policy(v.allowLan, v.ipv6))));
    nft.closeWriteChannel();
    ASSERT_TRUE(nft.waitForFinished(10000));
    EXPECT_EQ(nft.exitCode(), 0) << nft.readAllStandardError().toStdString();
}

// The four variants cover every combination of LAN and IPv6. The third field names the golden
// files, such as nft_lan_v4.txt.
INSTANTIATE_TEST_SUITE_P(Main, LeakPolicyVariants,
                         testing::Values(Variant{false, true, "nolan_v6"},
                                         Variant{true, true, "lan_v6"},
                                         Variant{false, false, "nolan_v4"},
                                         Variant{true, false, "lan_v4"}));

// An empty name, a quote, a space, a semicolon and an 18-character name must each throw, rather
// than be written into the ruleset text.
TEST(LeakPolicy, RefusesAnAdapterNameThatCouldBreakTheRuleset) {
    for (const char* name : {"", "Lumivor\" accept", "a b", "lumivor;drop", "waytoolongadapter0"}) {
        LeakPolicy p;
        p.tunnelInterface = name;
        EXPECT_THROW(renderNftRuleset(p), std::invalid_argument) << name;
    }
}

// What the filter list decides for a connection: the permit or block of the matching filter
// with the highest weight, as the filtering platform arbitrates within one sublayer.
namespace {

// One connection attempt. The defaults are a TCP (protocol 6) connection to port 443 from local
// port 50000, made by a browser on Ethernet, so each case sets only what differs.
struct Connection {
    WfpLayer layer;
    const char* remote;
    int remotePort = 443;
    int protocol = 6;
    int localPort = 50000;
    const char* app = "C:\\Program Files\\Browser\\browser.exe";
    const char* interface = "Ethernet";
};

// With high empty, a remote address condition is a subnet test. With high set, it is an inclusive
// IPv6 range. Ports and ICMP type also become inclusive ranges when high is set. ICMP type is read
// from localPort, for example 135 in the neighbour solicitation case.
bool conditionHolds(const WfpCondition& c, const Connection& k) {
    const auto number = [](const std::string& text) { return std::stoi(text); };
    switch (c.field) {
    case WfpField::loopback:
        return QHostAddress(QString::fromLatin1(k.remote)).isLoopback();
    case WfpField::localInterface:
        return c.value == k.interface;
    case WfpField::appId:
        return c.value == k.app;
    case WfpField::protocol:
        return number(c.value) == k.protocol;
    case WfpField::localPort:
    case WfpField::icmpType: // carried in the local port for ICMP
        return c.high.empty() ? number(c.value) == k.localPort
                              : number(c.value) <= k.localPort && k.localPort <= number(c.high);
    case WfpField::remotePort:
        return number(c.value) == k.remotePort;
    case WfpField::remoteAddress: {
        const QHostAddress remote(QString::fromLatin1(k.remote));
        if (c.high.empty())
            return remote.isInSubnet(QHostAddress::parseSubnet(QString::fromStdString(c.value)));
        const QHostAddress low(QString::fromStdString(c.value));
        const QHostAddress high(QString::fromStdString(c.high));
        // Ranges are modelled only for IPv6, so an IPv4 remote never falls inside one.
        if (remote.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
        const auto bytes = [](const QHostAddress& a) {
            const Q_IPV6ADDR raw = a.toIPv6Address();
            return QByteArray(reinterpret_cast<const char*>(raw.c), 16);
        };
        // QByteArray compares bytes lexicographically. On 16 network-order bytes, that is numeric
        // address order.
        return bytes(low) <= bytes(remote) && bytes(remote) <= bytes(high);
    }
    }
    return false;
}

// Conditions are grouped by field: within one field any may hold, and across fields all must. For
// example, two appId conditions plus one protocol condition need one of the two apps and the
// protocol.
bool filterMatches(const WfpFilter& filter, const Connection& k) {
    if (filter.layer != k.layer)
        return false;
    // Same field: any of them; different fields: all of them.
    std::map<WfpField, bool> fields;
    for (const WfpCondition& c : filter.conditions)
        fields[c.field] = fields[c.field] || conditionHolds(c, k);
    return std::all_of(fields.begin(), fields.end(), [](const auto& f) { return f.second; });
}

// Keeps the matching filter with the highest weight. On equal weights the earlier one stays,
// because only a strictly greater weight replaces it. With no match at all, the result is "none".
std::string decide(const std::vector<WfpFilter>& filters, const Connection& k) {
    const WfpFilter* best = nullptr;
    for (const WfpFilter& filter : filters)
        if (filterMatches(filter, k) && (!best || filter.weight > best->weight))
            best = &filter;
    if (!best)
        return "none";
    return std::string(best->action == WfpAction::permit ? "permit " : "block ") + best->name;
}

} // namespace

// Each case names the filter expected to win. The core's own DNS lookup is permitted, but another
// program's port 53 traffic outside the tunnel is blocked even when the LAN is allowed. Global and
// unique-local IPv6 are blocked even for the core, while link-local IPv6 counts as LAN. Incoming
// connections fall to the final block.
TEST(WfpFilters, DecideConnectionsAsThePolicySays) {
    const char* core = "C:\\Program Files\\Q-VPN\\core\\lumivor-core.exe";
    struct Case {
        const char* what;
        bool allowLan;
        Connection connection;
        const char* expected;
    };
    const Case cases[] = {
        {"web site around the tunnel",
         false,
         {WfpLayer::connectV4, "93.184.216.34"},
         "block everything"},
        {"web site through the tunnel",
         false,
         {.layer = WfpLayer::connectV4, .remote = "93.184.216.34", .interface = "Lumivor"},
         "permit tunnel"},
        {"the core reaches its server",
         false,
         {.layer = WfpLayer::connectV4, .remote = "203.0.113.5", .app = core},
         "permit core"},
        {"the core's own DNS lookup",
         false,
         {.layer = WfpLayer::connectV4,
          .remote = "77.88.8.8",
          .remotePort = 53,
          .protocol = 17,
          .app = core},
         "permit core"},
        {"the router's resolver, LAN allowed",
         true,
         {.layer = WfpLayer::connectV4, .remote = "192.168.1.1", .remotePort = 53, .protocol = 17},
         "block dns-outside-tunnel"},
        {"the resolver through the tunnel",
         false,
         {.layer = WfpLayer::connectV4,
          .remote = "172.19.0.2",
          .remotePort = 53,
          .protocol = 17,
          .interface = "Lumivor"},
         "permit tunnel"},
        {"a printer, LAN allowed", true, {WfpLayer::connectV4, "192.168.1.20", 631}, "permit lan"},
        {"a printer, LAN not allowed",
         false,
         {WfpLayer::connectV4, "192.168.1.20", 631},
         "block everything"},
        {"global IPv6, even for the core",
         true,
         {.layer = WfpLayer::connectV6, .remote = "2001:db8::1", .app = core},
         "block ipv6-beyond-link-local"},
        {"unique-local IPv6 is not the LAN",
         true,
         {WfpLayer::connectV6, "fd00::5"},
         "block ipv6-beyond-link-local"},
        {"link-local IPv6, LAN allowed", true, {WfpLayer::connectV6, "fe80::1"}, "permit lan"},
        {"link-local IPv6, LAN not allowed",
         false,
         {WfpLayer::connectV6, "fe80::1"},
         "block everything"},
        {"neighbour solicitation",
         false,
         {.layer = WfpLayer::connectV6,
          .remote = "ff02::1:ff00:1",
          .protocol = 58,
          .localPort = 135},
         "permit neighbour-discovery"},
        {"DHCP request",
         false,
         {.layer = WfpLayer::connectV4,
          .remote = "255.255.255.255",
          .remotePort = 67,
          .protocol = 17,
          .localPort = 68},
         "permit dhcp4"},
        {"loopback", false, {WfpLayer::connectV4, "127.0.0.1", 8080}, "permit loopback"},
        {"an incoming connection from the internet",
         true,
         {WfpLayer::acceptV4, "198.51.100.7"},
         "block everything"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decide(wfpFilters(policy(c.allowLan, true)), c.connection), c.expected) << c.what;
}

// The first filter has weight 15. Filters from the same rule share a weight, and each new rule is
// exactly one lower. This makes earlier rules win under the highest-weight arbitration modelled
// above.
TEST(WfpFilters, WeightsFallRuleByRule) {
    const std::vector<WfpFilter> filters = wfpFilters(policy(true, true));
    ASSERT_FALSE(filters.empty());
    EXPECT_EQ(filters.front().weight, 15);
    for (std::size_t i = 1; i < filters.size(); ++i) {
        if (filters[i].name == filters[i - 1].name)
            EXPECT_EQ(filters[i].weight, filters[i - 1].weight);
        else
            EXPECT_EQ(filters[i].weight + 1, filters[i - 1].weight) << filters[i].name;
    }
}
