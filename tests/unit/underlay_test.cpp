/*
 * Checks how the machine picks the physical route the tunnel's own traffic must leave by, how a
 * change of that route is put into one line of text, and two patches on a built Xray config: an
 * extra loopback inbound that leads straight into the tunnel, and pinning the outbounds to a named
 * interface. Configs come from `buildConfig` with the same fixed endpoint and profile. Each patch
 * test compares against the unpatched config to show what else stays untouched.
 */
#include "core/tunnel_check_config.h"
#include "core/xray_config.h"
#include "platform/underlay_choice.h"
#include "platform/underlay_watcher.h"

#include <gtest/gtest.h>

using Json = nlohmann::ordered_json;

namespace {

// Only the host varies between endpoints; every other field is a fixed REALITY value, so the
// configs differ only where the host is used.
VlessEndpoint endpoint(const QString& host) {
    VlessEndpoint e;
    e.uuid = "11111111-2222-3333-4444-555555555555";
    e.host = host;
    e.port = 443;
    e.security = "reality";
    e.sni = "www.example.com";
    e.pbk = "PBK";
    e.sid = "ab12";
    return e;
}

// A non-global profile that is passed both as the connection profile and as the default, so no
// fallback changes the result.
const RoutingProfile kProfile = RoutingProfile::fromJson(Json::parse(R"({
    "ProxySites": ["example.org"], "RemoteDNSIP": "9.9.9.9", "DomesticDNSIP": "77.88.8.1",
    "DomainStrategy": "AsIs", "GlobalProxy": false})"));

// Arguments go index, name, gateway, source, metric, up. The source is non-empty and the link is
// up by default, so each case below breaks only the one condition it names.
UnderlayRoute route(unsigned index, const char* name, const char* gateway, std::uint64_t metric,
                    const char* source = "10.0.0.2", bool up = true) {
    return UnderlayRoute{index, name, gateway, source, metric, up};
}

} // namespace

TEST(PickUnderlay, TheBestUsableDefaultRouteOutsideTheTunnel) {
    struct Case {
        const char* what;
        std::vector<UnderlayRoute> routes;
        std::optional<std::string> chosen; // interface name
    };
    // Each case is one route table and the interface expected to win, or nullopt where no route
    // may be chosen at all.
    const std::vector<Case> cases{
        {"nothing", {}, std::nullopt},
        {"lowest metric wins",
         {route(2, "wlan0", "192.168.1.1", 600), route(3, "eth0", "10.0.0.1", 100)},
         "eth0"},
        {"the tunnel adapter never counts, whatever its case",
         {route(9, "lumivor", "", 0), route(10, "Lumivor 2", "", 1),
          route(2, "wlan0", "192.168.1.1", 600)},
         "wlan0"},
        {"an interface that is down does not count",
         {route(3, "eth0", "10.0.0.1", 100, "10.0.0.2", false),
          route(2, "wlan0", "192.168.1.1", 600)},
         "wlan0"},
        {"an interface without an address does not count",
         {route(3, "eth0", "10.0.0.1", 100, ""), route(2, "wlan0", "192.168.1.1", 600)},
         "wlan0"},
        {"a route straight onto the link is usable", {route(4, "ppp0", "", 50)}, "ppp0"},
        {"equal metrics: the lower index, whatever the order",
         {route(7, "usb0", "172.20.10.1", 100), route(3, "eth0", "10.0.0.1", 100)},
         "eth0"},
        {"only the tunnel", {route(9, "Lumivor", "", 0)}, std::nullopt},
    };
    for (const Case& c : cases) {
        // "lumivor" and "Lumivor 2" are both left out against the tunnel name "Lumivor", so the
        // match ignores letter case and does not need the whole name to be equal.
        const auto picked = pickUnderlay(c.routes, "Lumivor");
        // Only the chosen interface's name is compared, so a case passes whatever gateway or index
        // the pick carries.
        EXPECT_EQ(picked ? std::optional<std::string>(picked->interfaceName) : std::nullopt,
                  c.chosen)
            << c.what;
    }
}

TEST(DescribeUnderlay, OneLineNamesWhatChanged) {
    const UnderlayFingerprint wlan{2, "wlan0", "192.168.1.1", "192.168.1.20"};
    const UnderlayFingerprint usb{5, "usb0", "172.20.10.1", "172.20.10.2"};
    UnderlayFingerprint sameLink = wlan;
    sameLink.source = "192.168.1.21";
    // A field that changed is shown as "old → new" and one that stayed the same is shown once.
    // Here all three differ; in the next check only the address does.
    EXPECT_EQ(describeUnderlayChange(wlan, usb),
              "Сеть сменилась: wlan0 → usb0, шлюз 192.168.1.1 → 172.20.10.1, адрес "
              "192.168.1.20 → 172.20.10.2");
    EXPECT_EQ(describeUnderlayChange(wlan, sameLink),
              "Сеть сменилась: wlan0, шлюз 192.168.1.1, адрес 192.168.1.20 → 192.168.1.21");
    // With no network afterwards, the interface becomes the no-network phrase and the gateway and
    // address become a dash.
    EXPECT_EQ(describeUnderlayChange(wlan, std::nullopt),
              "Сеть сменилась: wlan0 → нет сети, шлюз 192.168.1.1 → —, адрес 192.168.1.20 → —");
    EXPECT_EQ(describeUnderlay(std::nullopt), "нет сети");
    // An empty gateway is written with the word for "none", not left blank.
    EXPECT_EQ(describeUnderlay(UnderlayFingerprint{4, "ppp0", "", "10.64.0.5"}),
              "ppp0 (шлюз нет, адрес 10.64.0.5)");
}

TEST(TunnelCheckInbound, GoesFirstToTheServerOrTheBalancer) {
    const Json single = buildConfig({endpoint("203.0.113.5")}, kProfile, kProfile);
    const Json balanced =
        buildConfig({endpoint("203.0.113.5"), endpoint("203.0.113.6")}, kProfile, kProfile);
    // With one endpoint the new rule names the outbound "proxy"; with two it must name the
    // balancer of that tag, because then no outbound is called "proxy".
    for (const auto& [config, key, target] : {std::tuple{single, "outboundTag", "proxy"},
                                              std::tuple{balanced, "balancerTag", "proxy"}}) {
        Json patched = config;
        addTunnelCheckInbound(patched, 21234);
        const Json& inbound = patched["inbounds"].back();
        EXPECT_EQ(inbound["tag"], "check-in");
        EXPECT_EQ(inbound["protocol"], "http");
        EXPECT_EQ(inbound["listen"], "127.0.0.1");
        EXPECT_EQ(inbound["port"], 21234);
        // First, so no domain or catch-all rule (which may say "direct") sees it before.
        const Json& rule = patched["routing"]["rules"].front();
        EXPECT_EQ(rule["inboundTag"], Json::array({"check-in"}));
        EXPECT_EQ(rule[key], target);
        // Exactly one rule is added, and the existing rules keep their places behind it.
        EXPECT_EQ(patched["routing"]["rules"].size(), config["routing"]["rules"].size() + 1);
        // The check inbound is appended at the end, so the tun inbound stays at index 0, where
        // other code such as `pinOutboundsInterface` looks for it.
        EXPECT_EQ(patched["inbounds"].front(), config["inbounds"].front()); // the tunnel's own
    }
}

TEST(PinOutboundsInterface, NamesTheUnderlayOrKeepsAuto) {
    const Json config = buildConfig({endpoint("203.0.113.5")}, kProfile, kProfile);
    ASSERT_EQ(config["inbounds"][0]["settings"]["autoOutboundsInterface"], "auto");
    const std::vector<std::pair<std::optional<QString>, const char*>> cases{
        {QStringLiteral("Wi-Fi"), "Wi-Fi"},
        {QStringLiteral("Ethernet 2"), "Ethernet 2"},
        {QString(), "auto"},
        {std::nullopt, "auto"},
    };
    for (const auto& [name, expected] : cases) {
        Json patched = config;
        // An empty QString is handled like nullopt: both leave "auto" in place.
        pinOutboundsInterface(patched, name);
        EXPECT_EQ(patched["inbounds"][0]["settings"]["autoOutboundsInterface"], expected);
        // The field is set back to "auto" first, so comparing the whole config proves that no
        // other key was changed.
        patched["inbounds"][0]["settings"]["autoOutboundsInterface"] = "auto";
        EXPECT_EQ(patched, config); // nothing else touched
    }
}
