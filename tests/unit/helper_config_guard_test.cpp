/*
 * Tests guardCoreConfig. It takes a core configuration made by the program's own buildConfig, a
 * list of server IPv4 addresses and a default metrics port. It returns a verdict that holds either
 * an accepted configuration (with its metrics port and the addresses to route) or a refusal
 * message. Each test starts from programConfig(), changes one part through the small helpers
 * below, and then checks either the rewritten result or the text of the refusal. Accepted
 * configurations get fixed TUN settings and statistics added. Refusals must begin with a fixed
 * prefix and contain a fragment naming the rule that was broken.
 */
#include "core/xray_config.h"
#include "helper/config_guard.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

using Json = nlohmann::ordered_json;

namespace {

// Builds a VLESS endpoint in which only the host varies. The other fields are fixed sample values,
// so endpoints made here differ from each other only by address.
VlessEndpoint endpoint(const QString& host) {
    VlessEndpoint e;
    e.uuid = "11111111-2222-3333-4444-555555555555";
    e.host = host;
    e.security = "reality";
    e.sni = "www.example.com";
    e.pbk = "PBK";
    e.sid = "ab12";
    e.flow = "xtls-rprx-vision";
    return e;
}

// Parsed once and passed as both profile arguments of buildConfig, so every call to
// programConfig() yields the same routing section.
const RoutingProfile kProfile = RoutingProfile::fromJson(Json::parse(R"({
    "ProxySites": ["geosite:youtube"], "DirectSites": ["geosite:category-ru"],
    "DirectIp": ["geoip:ru"], "RemoteDNSIP": "9.9.9.9", "DomesticDNSIP": "77.88.8.1",
    "DomainStrategy": "AsIs", "GlobalProxy": true})"));

// What the program sends: its own builder's output for two servers, one given by name.
Json programConfig() {
    // The third server is given by host name. The ServerIpsMustBeExactlyTheVlessAddresses test
    // shows that adding that name to the server list is refused, so a host-named server
    // contributes no entry to the list.
    return buildConfig(
        {endpoint("203.0.113.5"), endpoint("198.51.100.7"), endpoint("vpn.example.net")}, kProfile,
        kProfile);
}

// The exact IPv4 addresses of programConfig()'s servers, in the order buildConfig received them.
// Changing the endpoints above means changing this list too.
const Json kServerIps = Json::array({"203.0.113.5", "198.51.100.7"});

// Relies on buildConfig putting the TUN inbound first. operator[] on a non-const Json inserts
// missing keys, so the cases can write through the returned reference.
Json& tunInbound(Json& config) {
    return config["inbounds"][0];
}

// The first outbound is the one the sockopt cases edit. The direct outbound is reached separately
// at index 3.
Json& firstOutbound(Json& config) {
    return config["outbounds"][0];
}

// Builds an extra HTTP inbound. A null listen leaves the key out entirely, and the refusal cases
// show the guard treats that the same as listening on all addresses.
Json loopbackInbound(const char* listen) {
    Json inbound;
    inbound["tag"] = "check-in";
    inbound["protocol"] = "http";
    if (listen)
        inbound["listen"] = listen;
    inbound["port"] = 20808;
    return inbound;
}

} // namespace

TEST(HelperConfigGuard, TheProgramsOwnConfigurationPassesWithStatisticsAdded) {
    const CoreConfigVerdict verdict = guardCoreConfig(programConfig(), kServerIps, 24001);
    ASSERT_TRUE(verdict.accepted) << verdict.error.toStdString();
    const Json& config = verdict.accepted->config;
    EXPECT_EQ(config["metrics"]["listen"], "127.0.0.1:24001");
    EXPECT_EQ(verdict.accepted->metricsPort, 24001);
    EXPECT_TRUE(config.contains("stats"));
    EXPECT_EQ(config["policy"]["system"]["statsOutboundDownlink"], true);
    EXPECT_EQ(verdict.accepted->routedIps, QStringList({"203.0.113.5", "198.51.100.7"}));
    // The program's routing is untouched.
    EXPECT_EQ(config["routing"], programConfig()["routing"]);
}

TEST(HelperConfigGuard, AMetricsSectionOnLoopbackKeepsItsPort) {
    Json config = programConfig();
    config["metrics"] = {{"tag", "metrics"}, {"listen", "127.0.0.1:31001"}};
    const CoreConfigVerdict verdict = guardCoreConfig(config, kServerIps, 24001);
    ASSERT_TRUE(verdict.accepted) << verdict.error.toStdString();
    EXPECT_EQ(verdict.accepted->metricsPort, 31001);
    EXPECT_EQ(verdict.accepted->config["metrics"]["listen"], "127.0.0.1:31001");
}

// Whatever the TUN inbound says, its settings come out as one fixed object, and only a sane MTU
// may survive. The cases cover a changed name, routes, interface binding, differently cased keys,
// missing settings, a capitalised protocol and an MTU above 65535.
TEST(HelperConfigGuard, TunSettingsAreAlwaysTheHelpersOwn) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    const Case cases[] = {
        {"another adapter name", [](Json& c) { tunInbound(c)["settings"]["name"] = "eth0"; }},
        {"routes for everything",
         [](Json& c) { tunInbound(c)["settings"]["autoSystemRoutingTable"] = {"0.0.0.0/0"}; }},
        {"outbounds bound to the tunnel",
         [](Json& c) { tunInbound(c)["settings"]["autoOutboundsInterface"] = "Lumivor"; }},
        {"name given with other case",
         [](Json& c) {
             // Drops the lowercase key and adds a capitalised one. The output must still be the
             // fixed object, so no differently cased copy of a key can slip through.
             tunInbound(c)["settings"].erase("name");
             tunInbound(c)["settings"]["NAME"] = "wlan0";
         }},
        {"no settings at all", [](Json& c) { tunInbound(c).erase("settings"); }},
        {"protocol in capitals", [](Json& c) { tunInbound(c)["protocol"] = "TUN"; }},
        {"an absurd MTU", [](Json& c) { tunInbound(c)["settings"]["MTU"] = 70000; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json config = programConfig();
        c.change(config);
        const CoreConfigVerdict verdict = guardCoreConfig(config, kServerIps, 24001);
        ASSERT_TRUE(verdict.accepted) << verdict.error.toStdString();
        const Json& settings = verdict.accepted->config["inbounds"][0]["settings"];
        // dump() of an ordered_json keeps insertion order, so this exact text also pins down key
        // order. The MTU of 70000 falls back to 1500, and the two /1 prefixes together cover the
        // whole IPv4 space, each being more specific than a /0 default route.
        EXPECT_EQ(settings.dump(),
                  R"({"name":"Lumivor","MTU":1500,"autoSystemRoutingTable":)"
                  R"(["0.0.0.0/1","128.0.0.0/1"],"autoOutboundsInterface":"auto"})");
    }
    // An MTU of 1280 is kept rather than reset to 1500. A metrics port of 1 is also accepted here.
    Json small = programConfig();
    tunInbound(small)["settings"]["MTU"] = 1280;
    EXPECT_EQ(
        guardCoreConfig(small, kServerIps, 1).accepted->config["inbounds"][0]["settings"]["MTU"],
        1280);
}

TEST(HelperConfigGuard, HostileConfigurationsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* reasonPart;
    };
    const Case cases[] = {
        {"extra inbound on all addresses",
         [](Json& c) { c["inbounds"].push_back(loopbackInbound("0.0.0.0")); }, "127.0.0.1"},
        {"extra inbound without a listen address (all addresses)",
         [](Json& c) { c["inbounds"].push_back(loopbackInbound(nullptr)); }, "127.0.0.1"},
        {"extra inbound on a unix socket",
         [](Json& c) { c["inbounds"].push_back(loopbackInbound("/run/user/1000/x.sock")); },
         "127.0.0.1"},
        {"listen spelled in capitals to hide a duplicate",
         [](Json& c) {
             // The lowercase key holds loopback while a capitalised duplicate holds all addresses.
             // Such a duplicate is refused outright, rather than one of the two values being
             // picked.
             Json inbound = loopbackInbound("127.0.0.1");
             inbound["Listen"] = "0.0.0.0";
             c["inbounds"].push_back(inbound);
         },
         "повторяется"},
        {"non-ASCII key folding onto an ASCII one",
         [](Json& c) {
             // The key begins with bytes outside ASCII and must be refused by the field-name
             // check, instead of sitting unchecked next to the real sockopt key.
             firstOutbound(c)["streamSettings"]["\xC5\xBFockopt"] = {{"mark", 1}};
         },
         "имя поля"},
        {"second TUN inbound", [](Json& c) { c["inbounds"].push_back(c["inbounds"][0]); }, "TUN"},
        {"no TUN inbound",
         [](Json& c) { c["inbounds"] = Json::array({loopbackInbound("127.0.0.1")}); }, "TUN"},
        {"metrics on all addresses",
         [](Json& c) {
             c["metrics"] = {{"tag", "metrics"}, {"listen", "0.0.0.0:9000"}};
         },
         "метрик"},
        {"metrics on a host name",
         [](Json& c) {
             c["metrics"] = {{"tag", "metrics"}, {"listen", "localhost:9000"}};
         },
         "метрик"},
        {"metrics without an address",
         [](Json& c) {
             c["metrics"] = {{"tag", "metrics"}};
         },
         "метрик"},
        {"metrics port out of range",
         [](Json& c) {
             // 70000 is outside the 16-bit port range, so a loopback address does not save it.
             // This section also has no tag.
             c["metrics"] = {{"listen", "127.0.0.1:70000"}};
         },
         "метрик"},
        {"outbound socket mark",
         [](Json& c) {
             // Socket marks and interface binding are refused. The check ignores key case (the
             // Mark case) and also reaches the direct outbound at index 3, not just the first
             // outbound.
             firstOutbound(c)["streamSettings"]["sockopt"] = {{"mark", 255}};
         },
         "sockopt.mark"},
        {"outbound bound to an interface",
         [](Json& c) {
             firstOutbound(c)["streamSettings"]["sockopt"] = {{"interface", "eth0"}};
         },
         "sockopt.interface"},
        {"socket mark in capitals",
         [](Json& c) {
             firstOutbound(c)["streamSettings"]["sockopt"] = {{"Mark", 255}};
         },
         "sockopt.mark"},
        {"mark on the direct outbound",
         [](Json& c) {
             c["outbounds"][3]["streamSettings"] = {{"sockopt", {{"mark", 1}}}};
         },
         "sockopt.mark"},
        {"transparent proxy inbound",
         [](Json& c) {
             Json inbound = loopbackInbound("127.0.0.1");
             // tproxy is checked on inbounds as well, even though this inbound listens on
             // loopback.
             inbound["streamSettings"] = {{"sockopt", {{"tproxy", "tproxy"}}}};
             c["inbounds"].push_back(inbound);
         },
         "sockopt.tproxy"},
        {"error log to a file", [](Json& c) { c["log"]["error"] = "/etc/cron.d/x"; }, "журнал"},
        {"access log to a file", [](Json& c) { c["log"]["access"] = "/tmp/access.log"; }, "журнал"},
        {"asset file outside the helper's folder",
         [](Json& c) { c["routing"]["rules"][4]["domain"] = {"ext:../../../etc/shadow:x"}; },
         "файл данных"},
        {"asset file in the DNS section",
         [](Json& c) { c["dns"]["servers"][0]["domains"] = {"ext:/root/secret.dat:x"}; },
         "файл данных"},
        {"unknown top-level section",
         [](Json& c) {
             // Top-level sections outside the allowed set are refused by name, so the message
             // contains the key itself, as with api and reverse below.
             c["api"] = {{"tag", "api"}};
         },
         "api"},
        {"reverse proxy section", [](Json& c) { c["reverse"] = Json::object(); }, "reverse"},
        {"configuration not an object", [](Json& c) { c = Json::array(); }, "объектом"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json config = programConfig();
        c.change(config);
        const CoreConfigVerdict verdict = guardCoreConfig(config, kServerIps, 24001);
        EXPECT_FALSE(verdict.accepted);
        // Every refusal starts with this fixed prefix, followed by the reason.
        EXPECT_TRUE(verdict.error.startsWith(QStringLiteral("Конфигурация отклонена: ")));
        EXPECT_TRUE(verdict.error.contains(QString::fromUtf8(c.reasonPart)))
            << verdict.error.toStdString();
    }
}

// The tag is 1 << 20 = 1048576 characters long. The refusal must not copy it whole into the
// message, and stays under 400 characters.
TEST(HelperConfigGuard, AHugeNameInARefusalIsCut) {
    Json config = programConfig();
    Json inbound = loopbackInbound("0.0.0.0");
    inbound["tag"] = std::string(1 << 20, 'x');
    config["inbounds"].push_back(inbound);
    const CoreConfigVerdict verdict = guardCoreConfig(config, kServerIps, 1);
    ASSERT_FALSE(verdict.accepted);
    EXPECT_LT(verdict.error.size(), 400);
}

// The server list must equal, as a set, the IPv4 addresses of the VLESS outbounds. Order and
// repeats don't matter. A missing address or an extra one, a host name, an IPv6 address, a prefix,
// a number, a non-array or an absent value all refuse the configuration.
TEST(HelperConfigGuard, ServerIpsMustBeExactlyTheVlessAddresses) {
    struct Case {
        const char* name;
        Json serverIps;
        bool accepted;
    };
    const Case cases[] = {
        {"same set, other order and a repeat",
         Json::array({"198.51.100.7", "203.0.113.5", "198.51.100.7"}), true},
        {"one missing", Json::array({"203.0.113.5"}), false},
        {"an address of no server (a route for someone else's traffic)",
         Json::array({"203.0.113.5", "198.51.100.7", "192.0.2.1"}), false},
        {"a host name", Json::array({"203.0.113.5", "198.51.100.7", "vpn.example.net"}), false},
        {"an IPv6 address", Json::array({"203.0.113.5", "198.51.100.7", "2001:db8::1"}), false},
        {"a prefix instead of an address",
         Json::array({"203.0.113.5", "198.51.100.7", "0.0.0.0/0"}), false},
        {"a number", Json::array({"203.0.113.5", 3405803781LL}), false},
        {"not a list", Json("203.0.113.5"), false},
        {"absent", Json(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CoreConfigVerdict verdict = guardCoreConfig(programConfig(), c.serverIps, 24001);
        EXPECT_EQ(verdict.accepted.has_value(), c.accepted) << verdict.error.toStdString();
    }
}

TEST(HelperConfigGuard, LoopbackServersAreAcceptedButNeverRouted) {
    Json config = buildConfig({endpoint("127.0.0.1"), endpoint("203.0.113.5")}, kProfile, kProfile);
    const CoreConfigVerdict verdict =
        guardCoreConfig(config, Json::array({"127.0.0.1", "203.0.113.5"}), 1);
    ASSERT_TRUE(verdict.accepted) << verdict.error.toStdString();
    EXPECT_EQ(verdict.accepted->routedIps, QStringList({"203.0.113.5"}));
}

TEST(HelperConfigGuard, FlatVlessAddressFormCounts) {
    Json config = programConfig();
    Json flat;
    flat["tag"] = "proxy-9";
    flat["protocol"] = "vless";
    flat["settings"] = {{"address", "192.0.2.9"}, {"port", 443}, {"id", "x"}};
    config["outbounds"].push_back(flat);
    EXPECT_FALSE(guardCoreConfig(config, kServerIps, 1).accepted);
    Json ips = kServerIps;
    ips.push_back("192.0.2.9");
    EXPECT_TRUE(guardCoreConfig(config, ips, 1).accepted);
}
