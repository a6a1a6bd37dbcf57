/*
 * Checks the Xray JSON that the code builds from VLESS endpoints and routing profiles: the
 * outbound for one server, which server addresses go direct, which geo entries survive the known
 * categories, the full layout for one endpoint, balancing for several, falling back to the default
 * profile, and which DNS resolvers are used. Because `ordered_json` is used, comparing `dump()`
 * output also checks key order. The service settings are global state; one test changes them and
 * sets them back to the defaults at once.
 */
#include "core/service_settings.h"
#include "core/xray_config.h"

#include <gtest/gtest.h>

using Json = nlohmann::ordered_json;

namespace {

// Unlike the helper in the underlay tests, this one also sets a flow, and it lets the port vary.
VlessEndpoint endpoint(const QString& host, int port = 443) {
    VlessEndpoint e;
    e.uuid = "11111111-2222-3333-4444-555555555555";
    e.host = host;
    e.port = port;
    e.security = "reality";
    e.sni = "www.example.com";
    e.pbk = "PBK";
    e.sid = "ab12";
    e.flow = "xtls-rprx-vision";
    return e;
}

RoutingProfile profileFrom(const char* json) {
    return RoutingProfile::fromJson(Json::parse(json));
}

// The fallback profile: global, with its own resolvers, DNS hosts and geo lists, one of which
// names a category that is not known.
const RoutingProfile kDefault = profileFrom(R"({
    "ProxySites": ["geosite:youtube", "geosite:unknown-elsewhere"],
    "DirectSites": ["geosite:category-ru"], "DirectIp": ["geoip:ru"],
    "RemoteDNSIP": "9.9.9.9", "DomesticDNSIP": "77.88.8.1",
    "DomainStrategy": "AsIs", "DnsHosts": {"router.lan": "192.168.1.1"}, "GlobalProxy": true})");

// An item without the key adds "", so lengths always match the array.
std::vector<std::string> tagsOf(const Json& array, const char* key = "tag") {
    std::vector<std::string> tags;
    for (const Json& item : array)
        tags.push_back(item.value(key, ""));
    return tags;
}

} // namespace

TEST(VlessOutbound, FollowsTheCoreFormat) {
    VlessEndpoint e = endpoint("203.0.113.5", 8443);
    e.spx = "/probe";
    const Json expected = Json::parse(R"({
        "tag": "proxy-3", "protocol": "vless",
        "settings": {"vnext": [{"address": "203.0.113.5", "port": 8443,
            "users": [{"id": "11111111-2222-3333-4444-555555555555", "encryption": "none",
                       "flow": "xtls-rprx-vision"}]}]},
        "streamSettings": {"network": "tcp", "security": "reality",
            "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
                                "publicKey": "PBK", "shortId": "ab12", "spiderX": "/probe"}}})");
    // The comparison is on dump() text, so key order inside the outbound must match too.
    EXPECT_EQ(vlessOutbound("proxy-3", e).dump(), expected.dump());

    // No spider path: no key. Security "none" still writes the REALITY block; flow stays.
    VlessEndpoint plain = endpoint("h.example");
    plain.security = "none";
    plain.flow = "";
    const Json outbound = vlessOutbound("proxy", plain);
    const Json& reality = outbound["streamSettings"]["realitySettings"];
    EXPECT_FALSE(reality.contains("spiderX"));
    EXPECT_EQ(outbound["streamSettings"]["security"], "none");
    EXPECT_EQ(outbound["settings"]["vnext"][0]["users"][0]["flow"], "");
    // The port must be a JSON integer, not a string.
    EXPECT_TRUE(outbound["settings"]["vnext"][0]["port"].is_number_integer());
}

TEST(ServerIps, DistinctDottedAddressesInOrder) {
    // Only IPv4 literals are kept: names and IPv6 are dropped, the port is ignored, and a repeat
    // keeps only its first place.
    EXPECT_EQ(
        serverIps({endpoint("203.0.113.5"), endpoint("203.0.113.5", 8443), endpoint("de.example"),
                   endpoint("2001:db8::1"), endpoint("198.51.100.1"), endpoint("203.0.113.5")}),
        (QStringList{"203.0.113.5", "198.51.100.1"}));
    EXPECT_TRUE(serverIps({}).isEmpty());
}

TEST(Available, KeepsUnprefixedAndKnownCategories) {
    const QStringList entries = {"geosite:YouTube", "domain:x.ru",
                                 "geosite:missing", "geosite:ext:custom.dat:tag",
                                 "full:a.b",        "geositeless"};
    // Entries without the prefix pass untouched, including "geositeless", which has no colon.
    // Prefixed entries stay only if their category is known, compared regardless of case. The ext
    // form here is kept with "tag" in the list, while "geosite:missing" is not.
    EXPECT_EQ(_available(entries, "geosite:", {"youtube", "tag"}),
              (QStringList{"geosite:YouTube", "domain:x.ru", "full:a.b", "geositeless"}));
}

TEST(XrayConfig, SingleEndpointMatchesTheFullLayout) {
    const RoutingProfile profile = profileFrom(R"({
        "ProxySites": ["geosite:youtube", "geosite:ext:custom.dat:tag", "domain:x.com"],
        "ProxyIp": ["geoip:telegram"],
        "DirectSites": ["geosite:category-ru"], "DirectIp": ["geoip:ru", "10.0.0.0/8"],
        "BlockSites": ["geosite:category-ads-all"], "BlockIp": ["geoip:bad"],
        "DnsHosts": {"b.example": "1.2.3.4", "a.example": "5.6.7.8"}})");
    const Json config = buildConfig({endpoint("203.0.113.5")}, profile, kDefault);
    const Json expected = Json::parse(R"({
  "log": {"loglevel": "warning", "access": "none"},
  "dns": {
    "hosts": {"b.example": "1.2.3.4", "a.example": "5.6.7.8"},
    "servers": [
      {"address": "https://1.1.1.1/dns-query", "domains": ["geosite:youtube", "domain:x.com"],
       "skipFallback": true},
      "77.88.8.8"],
    "queryStrategy": "UseIPv4"},
  "inbounds": [{
    "tag": "tun-in", "protocol": "tun",
    "settings": {"name": "Lumivor", "MTU": 1500, "gateway": ["172.19.0.1/30"],
                 "dns": ["172.19.0.2"], "autoSystemRoutingTable": ["0.0.0.0/1", "128.0.0.0/1"],
                 "autoOutboundsInterface": "auto"},
    "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"], "routeOnly": true}}],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "203.0.113.5", "port": 443,
        "users": [{"id": "11111111-2222-3333-4444-555555555555", "encryption": "none",
                   "flow": "xtls-rprx-vision"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
        "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
                            "publicKey": "PBK", "shortId": "ab12"}}},
    {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}},
    {"tag": "block", "protocol": "blackhole"},
    {"tag": "dns-out", "protocol": "dns"}],
  "routing": {
    "domainStrategy": "IPIfNonMatch",
    "rules": [
      {"type": "field", "inboundTag": ["tun-in"], "port": "53", "outboundTag": "dns-out"},
      {"type": "field", "ip": ["203.0.113.5", "77.88.8.8"], "outboundTag": "direct"},
      {"type": "field", "ip": ["1.1.1.1"], "outboundTag": "proxy"},
      {"type": "field", "domain": ["geosite:category-ads-all"], "outboundTag": "block"},
      {"type": "field", "ip": ["geoip:bad"], "outboundTag": "block"},
      {"type": "field", "domain": ["geosite:category-ru"], "outboundTag": "direct"},
      {"type": "field", "ip": ["geoip:ru", "10.0.0.0/8"], "outboundTag": "direct"},
      {"type": "field", "domain": ["geosite:youtube", "domain:x.com"], "outboundTag": "proxy"},
      {"type": "field", "ip": ["geoip:telegram"], "outboundTag": "proxy"},
      {"type": "field", "network": "tcp,udp", "outboundTag": "direct"}]}
})");
    // Rule order matters: DNS port 53 goes first, then the server and domestic resolver direct,
    // the remote resolver through the tunnel, then block, direct and proxy lists, and the
    // catch-all rule last.
    EXPECT_EQ(config.dump(2), expected.dump(2));
}

TEST(XrayConfig, SeveralEndpointsAreBalanced) {
    ServiceSettings settings = ServiceSettings::defaults();
    settings.probeUrl = QUrl("https://probe.example/generate_204");
    // The probe URL is global state read while building, so it is reset to the defaults straight
    // after, before any assertion can fail and leave it changed.
    setServiceSettings(settings);
    const RoutingProfile global =
        profileFrom(R"({"ProxySites": ["geosite:youtube"], "GlobalProxy": true})");
    const Json config = buildConfig(
        {endpoint("203.0.113.5"), endpoint("203.0.113.5", 8443), endpoint("nl.example")}, global,
        kDefault);
    setServiceSettings(ServiceSettings::defaults());

    std::vector<std::string> keys;
    for (auto it = config.begin(); it != config.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"log", "dns", "inbounds", "outbounds", "routing",
                                              "observatory"}));
    // Each endpoint gets its own numbered outbound, even two with the same host.
    EXPECT_EQ(
        tagsOf(config["outbounds"]),
        (std::vector<std::string>{"proxy-0", "proxy-1", "proxy-2", "direct", "block", "dns-out"}));
    EXPECT_EQ(config["outbounds"][2]["settings"]["vnext"][0]["address"], "nl.example");

    const Json& rules = config["routing"]["rules"];
    // The same IP on two ports and a host name add only one direct address.
    EXPECT_EQ(rules[1]["ip"], Json::array({"203.0.113.5", "77.88.8.8"}));
    // Every rule into the tunnel names the balancer, never an outbound.
    int balanced = 0;
    for (const Json& rule : rules) {
        if (rule.contains("balancerTag")) {
            EXPECT_EQ(rule["balancerTag"], "proxy");
            EXPECT_FALSE(rule.contains("outboundTag"));
            ++balanced;
        }
        EXPECT_NE(rule.value("outboundTag", ""), "proxy");
    }
    // Each rule that would go to "proxy" with one endpoint now names the balancer.
    EXPECT_EQ(balanced, 3); // remote DNS, proxy sites, the global rest
    EXPECT_EQ(rules.back(),
              Json::parse(R"({"type":"field","network":"tcp,udp","balancerTag":"proxy"})"));

    EXPECT_EQ(config["routing"]["balancers"].dump(),
              Json::parse(R"([{"tag": "proxy", "selector": ["proxy-"],
                               "strategy": {"type": "leastPing"}, "fallbackTag": "proxy-0"}])")
                  .dump());
    EXPECT_EQ(config["observatory"].dump(), Json::parse(R"({"subjectSelector": ["proxy-"],
                              "probeUrl": "https://probe.example/generate_204",
                              "probeInterval": "5m", "enableConcurrency": true})")
                                                .dump());
    // Global mode without direct sites: the tunnelled DoH resolver alone.
    EXPECT_EQ(config["dns"]["servers"], Json::array({"https://1.1.1.1/dns-query"}));
}

TEST(XrayConfig, ProfileWithNothingToProxyFallsBackToTheDefault) {
    const RoutingProfile everything = profileFrom(R"({
        "ProxySites": [], "ProxyIp": [], "DirectSites": ["domain:only-in-subscription.ru"],
        "GlobalProxy": false, "RemoteDNSIP": "8.8.8.8"})");
    // With no proxy sites, no proxy IPs and no global mode, the whole default profile is used, as
    // the domain strategy, hosts and resolvers below show.
    const Json config = buildConfig({endpoint("203.0.113.5")}, everything, kDefault);
    const Json& rules = config["routing"]["rules"];
    EXPECT_EQ(config["routing"]["domainStrategy"], "AsIs");
    EXPECT_EQ(config["dns"]["hosts"], Json::parse(R"({"router.lan": "192.168.1.1"})"));
    EXPECT_EQ(rules[1]["ip"], Json::array({"203.0.113.5", "77.88.8.1"}));
    EXPECT_EQ(rules[2]["ip"], Json::array({"9.9.9.9"}));
    // The default's geo entries survive only where the connection profile names the category;
    // here it names none, so only unprefixed entries would stay and the geo lists vanish.
    for (const Json& rule : rules)
        EXPECT_FALSE(rule.contains("domain")) << rule.dump();
    // Global mode of the default: the rest goes through the tunnel, DoH is the resolver.
    EXPECT_EQ(rules.back()["outboundTag"], "proxy");
    EXPECT_EQ(config["dns"]["servers"], Json::array({"https://9.9.9.9/dns-query"}));

    // With the categories supplied, the default's own entries are used.
    const Json withCategories = buildXrayConfig({"ru"}, {"youtube", "category-ru"},
                                                {endpoint("203.0.113.5")}, kDefault, everything);
    const Json& servers = withCategories["dns"]["servers"];
    ASSERT_EQ(servers.size(), 2u);
    // The domestic resolver answers only for the direct category and does not fall back to other
    // servers.
    EXPECT_EQ(servers[0].dump(), Json::parse(R"({"address": "77.88.8.1",
        "domains": ["geosite:category-ru"], "skipFallback": true})")
                                     .dump());
    bool proxiesYoutube = false;
    for (const Json& rule : withCategories["routing"]["rules"])
        proxiesYoutube |= rule.value("domain", Json::array()) == Json::array({"geosite:youtube"});
    EXPECT_TRUE(proxiesYoutube);
}

TEST(XrayConfig, NonGlobalWithoutProxySitesUsesTheDomesticResolverOnly) {
    const RoutingProfile ipsOnly = profileFrom(R"({"ProxySites": [], "ProxyIp": ["1.2.3.0/24"]})");
    const Json config = buildConfig({endpoint("de.example")}, ipsOnly, kDefault);
    // Without proxy sites, no domain needs the remote resolver, so only the domestic one is
    // listed, and the direct rule holds only that resolver because the server is a name.
    EXPECT_EQ(config["dns"]["servers"], Json::array({"77.88.8.8"}));
    EXPECT_EQ(config["routing"]["rules"][1]["ip"], Json::array({"77.88.8.8"}));
    // An empty endpoint list is refused with std::invalid_argument rather than producing a config
    // with no server.
    EXPECT_THROW(buildConfig({}, ipsOnly, kDefault), std::invalid_argument);
}
