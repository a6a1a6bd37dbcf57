/*
 * Turns the connection's VLESS endpoints and routing profiles into one Xray configuration object.
 * buildConfig takes the category sets from the connection's own profile and hands them to
 * buildXrayConfig. buildXrayConfig filters each profile list through _available, picks the profile
 * or the default one, and then writes the log, DNS, TUN inbound, outbounds, ordered routing rules
 * and, when there are several endpoints, a balancer with an observatory. vlessOutbound and
 * serverIps feed the outbounds and the bypass rule, and setProxyTarget makes every proxied rule
 * point at either the single "proxy" outbound or the "proxy" balancer.
 */
#include "core/xray_config.h"

#include "core/leak_policy.h"
#include "core/service_settings.h"

using Json = nlohmann::ordered_json;

namespace {

std::string str(const QString& text) {
    return text.toStdString();
}

// Starts from Json::array() so an empty list still serialises as [] rather than null.
Json stringArray(const QStringList& list) {
    Json array = Json::array();
    for (const QString& item : list)
        array.push_back(str(item));
    return array;
}

// The last ":"-separated part of an entry, lower-cased (the whole entry when it has none).
QString categoryOf(const QString& entry) {
    // For example "ext:geosite.dat:Ru" gives "ru", and "Google" (no colon) gives "google".
    const qsizetype colon = entry.lastIndexOf(QLatin1Char(':'));
    return (colon < 0 ? entry : entry.sliced(colon + 1)).toLower();
}

// A set, so a category named in several lists or several times is kept once.
QSet<QString> categoriesOf(std::initializer_list<const QStringList*> lists) {
    QSet<QString> categories;
    for (const QStringList* list : lists) {
        for (const QString& entry : *list)
            categories.insert(categoryOf(entry));
    }
    return categories;
}

// startsWith is case-sensitive here, so "GEOSITE:x" does not count as prefixed and is always kept
// by _available.
const QString kSitePrefix = QStringLiteral("geosite:");
const QString kIpPrefix = QStringLiteral("geoip:");

// A rule that sends to the tunnel: the balancer when there are several endpoints.
void setProxyTarget(Json& rule, bool balanced) {
    // With several endpoints the tag "proxy" names the balancer; with one it names the single
    // VLESS outbound.
    if (balanced)
        rule["balancerTag"] = "proxy";
    else
        rule["outboundTag"] = "proxy";
}

// Returns only the match part; the caller adds the outbound or balancer target.
Json rule(const char* matchKey, Json match) {
    Json object;
    object["type"] = "field";
    object[matchKey] = std::move(match);
    return object;
}

} // namespace

Json vlessOutbound(const QString& tag, const VlessEndpoint& endpoint) {
    Json user;
    user["id"] = str(endpoint.uuid);
    user["encryption"] = "none";
    user["flow"] = str(endpoint.flow);

    Json server;
    server["address"] = str(endpoint.host);
    server["port"] = endpoint.port;
    server["users"] = Json::array();
    server["users"].push_back(std::move(user));

    Json reality;
    reality["serverName"] = str(endpoint.sni);
    reality["fingerprint"] = str(endpoint.fp);
    reality["publicKey"] = str(endpoint.pbk);
    reality["shortId"] = str(endpoint.sid);
    // spiderX is written only when the endpoint has one, so the key is absent rather than empty.
    if (endpoint.spx)
        reality["spiderX"] = str(*endpoint.spx);

    Json stream;
    stream["network"] = str(endpoint.type);
    stream["security"] = str(endpoint.security);
    stream["realitySettings"] = std::move(reality);

    Json outbound;
    outbound["tag"] = str(tag);
    outbound["protocol"] = "vless";
    // operator[] on a null Json creates the nested "settings" object on the way.
    Json& vnext = outbound["settings"]["vnext"];
    vnext = Json::array();
    vnext.push_back(std::move(server));
    outbound["streamSettings"] = std::move(stream);
    return outbound;
}

// The set drops repeats while the list keeps first-seen order: hosts A, a-name, A give just A.
QStringList serverIps(const std::vector<VlessEndpoint>& endpoints) {
    QStringList ips;
    QSet<QString> seen;
    for (const VlessEndpoint& endpoint : endpoints) {
        if (isDottedIpv4(endpoint.host) && !seen.contains(endpoint.host)) {
            seen.insert(endpoint.host);
            ips.append(endpoint.host);
        }
    }
    return ips;
}

// With categories {"google"}, "geosite:Google" is kept, "geosite:netflix" is dropped and
// "domain:example.org" is kept because it lacks the prefix.
QStringList _available(const QStringList& entries, const QString& prefix,
                       const QSet<QString>& categories) {
    QStringList kept;
    kept.reserve(entries.size());
    for (const QString& entry : entries) {
        if (!entry.startsWith(prefix) || categories.contains(entry.sliced(prefix.size()).toLower()))
            kept.append(entry);
    }
    return kept;
}

QSet<QString> siteCategories(const RoutingProfile& profile) {
    return categoriesOf({&profile.proxySites, &profile.directSites, &profile.blockSites});
}

QSet<QString> ipCategories(const RoutingProfile& profile) {
    return categoriesOf({&profile.proxyIp, &profile.directIp, &profile.blockIp});
}

Json buildXrayConfig(const QSet<QString>& ipCategories, const QSet<QString>& siteCategories,
                     const std::vector<VlessEndpoint>& endpoints,
                     const RoutingProfile& defaultProfile, const RoutingProfile& profile) {
    // A configuration with no outbound to proxy through cannot be built.
    if (endpoints.empty())
        throw std::invalid_argument("buildXrayConfig needs at least one endpoint");
    const bool balanced = endpoints.size() > 1;

    // A profile that leaves nothing to proxy is replaced whole by the default one.
    const RoutingProfile* chosen = &profile;
    // The fallback test uses the filtered lists, so a profile whose proxy entries all name unknown
    // categories also falls back.
    QStringList proxySites = _available(profile.proxySites, kSitePrefix, siteCategories);
    QStringList proxyIps = _available(profile.proxyIp, kIpPrefix, ipCategories);
    if (proxySites.isEmpty() && proxyIps.isEmpty()) {
        chosen = &defaultProfile;
        proxySites = _available(defaultProfile.proxySites, kSitePrefix, siteCategories);
        proxyIps = _available(defaultProfile.proxyIp, kIpPrefix, ipCategories);
    }
    // The direct and block lists come from the same chosen profile, so the two profiles are never
    // mixed.
    const QStringList directSites = _available(chosen->directSites, kSitePrefix, siteCategories);
    const QStringList directIps = _available(chosen->directIp, kIpPrefix, ipCategories);
    const QStringList blockSites = _available(chosen->blockSites, kSitePrefix, siteCategories);
    const QStringList blockIps = _available(chosen->blockIp, kIpPrefix, ipCategories);

    Json config;
    config["log"] = Json{{"loglevel", "warning"}, {"access", "none"}};

    // DNS: the exception list first (when any), then the general resolver.
    const std::string doh = "https://" + str(chosen->remoteDnsIp) + "/dns-query";
    Json hosts = Json::object();
    for (const auto& [name, address] : chosen->dnsHosts)
        hosts[str(name)] = str(address);
    Json servers = Json::array();
    // In global mode the direct sites get the domestic resolver, and skipFallback keeps their
    // queries off DoH; everything else goes to DoH. Otherwise the roles swap: proxy sites use DoH
    // and the domestic resolver is the general one.
    if (chosen->globalProxy) {
        if (!directSites.isEmpty()) {
            Json server;
            server["address"] = str(chosen->domesticDnsIp);
            server["domains"] = stringArray(directSites);
            server["skipFallback"] = true;
            servers.push_back(std::move(server));
        }
        servers.push_back(doh);
    } else {
        if (!proxySites.isEmpty()) {
            Json server;
            server["address"] = doh;
            server["domains"] = stringArray(proxySites);
            server["skipFallback"] = true;
            servers.push_back(std::move(server));
        }
        servers.push_back(str(chosen->domesticDnsIp));
    }
    Json& dns = config["dns"];
    dns["hosts"] = std::move(hosts);
    dns["servers"] = std::move(servers);
    // Only IPv4 answers are requested, matching the IPv4-only routes below.
    dns["queryStrategy"] = "UseIPv4";

    Json inbound;
    inbound["tag"] = "tun-in";
    inbound["protocol"] = "tun";
    Json& tun = inbound["settings"];
    tun["name"] = "Lumivor";
    tun["MTU"] = 1500;
    // The adapter's address, and the resolver address the system is pointed at (the core sets
    // it on Windows; on Linux the helper points systemd-resolved at it). Queries to it enter
    // the adapter, where the first routing rule hands port 53 to the core's DNS.
    tun["gateway"] = Json::array({kTunnelGateway});
    tun["dns"] = Json::array({kTunnelDns});
    // Two /1 halves cover all of IPv4 while being more specific than an existing /0 default route.
    tun["autoSystemRoutingTable"] = Json::array({"0.0.0.0/1", "128.0.0.0/1"});
    tun["autoOutboundsInterface"] = "auto";
    Json& sniffing = inbound["sniffing"];
    sniffing["enabled"] = true;
    sniffing["destOverride"] = Json::array({"http", "tls", "quic"});
    sniffing["routeOnly"] = true;
    config["inbounds"] = Json::array();
    config["inbounds"].push_back(std::move(inbound));

    // The three extra slots are for "direct", "block" and "dns-out".
    Json outbounds = Json::array();
    outbounds.get_ref<Json::array_t&>().reserve(endpoints.size() + 3);
    if (balanced) {
        // The tags proxy-0 … proxy-(n-1) are what the "proxy-" selector and the proxy-0 fallback
        // below refer to.
        for (std::size_t i = 0; i < endpoints.size(); ++i)
            outbounds.push_back(vlessOutbound(QStringLiteral("proxy-%1").arg(i), endpoints[i]));
    } else {
        outbounds.push_back(vlessOutbound(QStringLiteral("proxy"), endpoints.front()));
    }
    Json direct;
    direct["tag"] = "direct";
    direct["protocol"] = "freedom";
    direct["settings"]["domainStrategy"] = "UseIPv4";
    outbounds.push_back(std::move(direct));
    outbounds.push_back(Json{{"tag", "block"}, {"protocol", "blackhole"}});
    outbounds.push_back(Json{{"tag", "dns-out"}, {"protocol", "dns"}});
    config["outbounds"] = std::move(outbounds);

    // The core tries rules in order, so the order of the pushes below decides which one wins for a
    // given connection.
    Json rules = Json::array();
    {
        Json dnsRule;
        dnsRule["type"] = "field";
        dnsRule["inboundTag"] = Json::array({"tun-in"});
        dnsRule["port"] = "53";
        dnsRule["outboundTag"] = "dns-out";
        rules.push_back(std::move(dnsRule));
    }
    {
        // The servers' own IPv4 addresses and the domestic resolver leave directly, so tunnel
        // traffic and domestic DNS never loop back into the tunnel.
        QStringList bypass = serverIps(endpoints);
        bypass.append(chosen->domesticDnsIp);
        Json bypassRule = rule("ip", stringArray(bypass));
        bypassRule["outboundTag"] = "direct";
        rules.push_back(std::move(bypassRule));
    }
    {
        // The DoH resolver's address is forced through the tunnel even when the catch-all rule
        // sends traffic directly.
        Json remoteDns = rule("ip", Json::array({str(chosen->remoteDnsIp)}));
        setProxyTarget(remoteDns, balanced);
        rules.push_back(std::move(remoteDns));
    }
    // Empty lists add no rule, which avoids an empty match array. A null `outbound` means the
    // proxy target.
    auto addRule = [&rules, balanced](const char* matchKey, const QStringList& entries,
                                      const char* outbound) {
        if (entries.isEmpty())
            return;
        Json r = rule(matchKey, stringArray(entries));
        if (outbound)
            r["outboundTag"] = outbound;
        else
            setProxyTarget(r, balanced);
        rules.push_back(std::move(r));
    };
    // Block rules come before direct rules, and direct rules before proxy rules, so an entry that
    // sits in both the block and proxy lists is blocked.
    addRule("domain", blockSites, "block");
    addRule("ip", blockIps, "block");
    addRule("domain", directSites, "direct");
    addRule("ip", directIps, "direct");
    addRule("domain", proxySites, nullptr);
    addRule("ip", proxyIps, nullptr);
    {
        // The catch-all matches every TCP and UDP connection: it sends them to the proxy in global
        // mode and directly otherwise.
        Json rest = rule("network", "tcp,udp");
        if (chosen->globalProxy)
            setProxyTarget(rest, balanced);
        else
            rest["outboundTag"] = "direct";
        rules.push_back(std::move(rest));
    }

    Json& routing = config["routing"];
    routing["domainStrategy"] = str(chosen->domainStrategy);
    routing["rules"] = std::move(rules);
    if (balanced) {
        Json balancer;
        balancer["tag"] = "proxy";
        // The prefix selector takes in every proxy-i outbound. leastPing picks the one with the
        // lowest latency, using the observatory's probes, and proxy-0 is used when none qualifies.
        balancer["selector"] = Json::array({"proxy-"});
        balancer["strategy"]["type"] = "leastPing";
        balancer["fallbackTag"] = "proxy-0";
        routing["balancers"] = Json::array({std::move(balancer)});

        Json& observatory = config["observatory"];
        observatory["subjectSelector"] = Json::array({"proxy-"});
        // FullyEncoded gives a percent-encoded URL string.
        observatory["probeUrl"] =
            serviceSettings().probeUrl.toString(QUrl::FullyEncoded).toStdString();
        observatory["probeInterval"] = "5m";
        observatory["enableConcurrency"] = true;
    }
    return config;
}

Json buildConfig(const std::vector<VlessEndpoint>& endpoints, const RoutingProfile& profile,
                 const RoutingProfile& defaultProfile) {
    // Because the categories come from `profile` itself, a "geosite:netflix" entry in
    // `defaultProfile` survives a fallback only if `profile` also names netflix somewhere.
    return buildXrayConfig(ipCategories(profile), siteCategories(profile), endpoints,
                           defaultProfile, profile);
}
