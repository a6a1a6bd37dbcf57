#include "core/routing_profile.h"
#include "core/service_settings.h"
#include "support/deep_json.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using Json = nlohmann::ordered_json;

namespace {

QString linkOf(const std::string& json, const char* prefix = "lumi://routing/add/") {
    return QString::fromLatin1(prefix) +
           QString::fromLatin1(QByteArray::fromStdString(json).toBase64());
}

} // namespace

TEST(RoutingProfile, MinimalObjectTakesEveryDefault) {
    const auto profile = parseRoutingLink(linkOf(R"({"ProxySites":["geosite:youtube"]})"));
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->proxySites, QStringList{"geosite:youtube"});
    for (const QStringList* list : {&profile->proxyIp, &profile->directSites, &profile->directIp,
                                    &profile->blockSites, &profile->blockIp})
        EXPECT_TRUE(list->isEmpty());
    EXPECT_EQ(profile->remoteDnsIp, "1.1.1.1");
    EXPECT_EQ(profile->domesticDnsIp, "77.88.8.8");
    EXPECT_EQ(profile->domainStrategy, "IPIfNonMatch");
    EXPECT_TRUE(profile->dnsHosts.empty());
    EXPECT_FALSE(profile->globalProxy);
    EXPECT_EQ(profile->geoipUrl, serviceSettings().geoFileUrl("geoip.dat"));
    EXPECT_EQ(profile->geositeUrl, serviceSettings().geoFileUrl("geosite.dat"));
    EXPECT_EQ(profile->geoipUrl.scheme(), "https");
    EXPECT_TRUE(profile->geositeUrl.path().endsWith("/geo/geosite.dat"));
}

TEST(RoutingProfile, ReadsEveryKeyAndConvertsScalarsToText) {
    const Json object = Json::parse(R"({
        "ProxySites": ["geosite:a", "domain:b.com"],
        "ProxyIp": [1, "10.0.0.0/8", true, 2.5],
        "DirectSites": ["geosite:category-ru"], "DirectIp": ["geoip:ru"],
        "BlockSites": ["geosite:category-ads-all"], "BlockIp": ["geoip:bad"],
        "RemoteDNSDomain": 7, "RemoteDNSIP": "8.8.8.8", "DomesticDNSIP": 53,
        "DomainStrategy": "AsIs",
        "DnsHosts": {"z.example": "1.2.3.4", "a.example": 5},
        "Geoipurl": "https://geo.example/ip.dat", "Geositeurl": "https://geo.example/site.dat",
        "LastUpdated": null, "GlobalProxy": "TRUE"})");
    const RoutingProfile profile = RoutingProfile::fromJson(object);
    EXPECT_EQ(profile.proxySites, (QStringList{"geosite:a", "domain:b.com"}));
    EXPECT_EQ(profile.proxyIp, (QStringList{"1", "10.0.0.0/8", "true", "2.5"}));
    EXPECT_EQ(profile.directSites, QStringList{"geosite:category-ru"});
    EXPECT_EQ(profile.directIp, QStringList{"geoip:ru"});
    EXPECT_EQ(profile.blockSites, QStringList{"geosite:category-ads-all"});
    EXPECT_EQ(profile.blockIp, QStringList{"geoip:bad"});
    EXPECT_EQ(profile.remoteDnsIp, "8.8.8.8");
    EXPECT_EQ(profile.domesticDnsIp, "53");
    EXPECT_EQ(profile.domainStrategy, "AsIs");
    // Hosts keep the profile's order, not an alphabetical one.
    ASSERT_EQ(profile.dnsHosts.size(), 2u);
    EXPECT_EQ(profile.dnsHosts[0], (std::pair<QString, QString>{"z.example", "1.2.3.4"}));
    EXPECT_EQ(profile.dnsHosts[1], (std::pair<QString, QString>{"a.example", "5"}));
    EXPECT_EQ(profile.geoipUrl, QUrl("https://geo.example/ip.dat"));
    EXPECT_EQ(profile.geositeUrl, QUrl("https://geo.example/site.dat"));
    EXPECT_TRUE(profile.globalProxy);
}

TEST(RoutingProfile, GlobalProxyIsTrueOnlyForTheWordTrue) {
    const std::pair<const char*, bool> cases[] = {
        {"true", true},      {R"("True")", true}, {R"("true")", true}, {"1", false},
        {R"("yes")", false}, {"false", false},    {"null", false},     {R"(" true")", false},
    };
    for (const auto& [value, expected] : cases) {
        const auto profile = RoutingProfile::fromJson(
            Json::parse(std::string(R"({"ProxySites": [], "GlobalProxy": )") + value + "}"));
        EXPECT_EQ(profile.globalProxy, expected) << value;
    }
}

TEST(RoutingProfile, FormatErrorsAndTypeErrorsAreDistinct) {
    const char* formatErrors[] = {
        R"({})",
        R"({"ProxySites": null})",
        R"({"ProxySites": "geosite:x"})",
        R"({"ProxySites": [], "Geoipurl": "http://bad host/"})",
        R"({"ProxySites": [], "Geositeurl": "https://[::zz]/x"})",
    };
    for (const char* json : formatErrors)
        EXPECT_THROW(RoutingProfile::fromJson(Json::parse(json)), RoutingFormatError) << json;
    try {
        RoutingProfile::fromJson(Json::parse("{}"));
    } catch (const RoutingFormatError& error) {
        EXPECT_STREQ(error.what(), "ProxySites");
    }

    const char* typeErrors[] = {
        R"({"ProxySites": [], "ProxyIp": "1.2.3.4"})",
        R"({"ProxySites": [], "BlockSites": {}})",
        R"({"ProxySites": [], "DirectIp": 5})",
        R"({"ProxySites": [], "DnsHosts": ["a", "b"]})",
    };
    for (const char* json : typeErrors) {
        EXPECT_THROW(RoutingProfile::fromJson(Json::parse(json)), RoutingTypeError) << json;
        // A routing link passes type errors on instead of treating them as absent.
        EXPECT_THROW(parseRoutingLink(linkOf(json)), RoutingTypeError) << json;
    }
    // An empty geo address is no address: the default stays and the profile is kept.
    const RoutingProfile emptyUrls = RoutingProfile::fromJson(
        Json::parse(R"({"ProxySites": ["geosite:x"], "Geoipurl": "", "Geositeurl": ""})"));
    EXPECT_EQ(emptyUrls.geoipUrl, defaultGeoipUrl());
    EXPECT_EQ(emptyUrls.geositeUrl, defaultGeositeUrl());
    EXPECT_TRUE(parseRoutingLink(linkOf(R"({"ProxySites": ["geosite:x"], "Geoipurl": ""})")));

    // "ProxySites" is tested before everything else.
    EXPECT_THROW(RoutingProfile::fromJson(Json::parse(R"({"ProxyIp": 5})")), RoutingFormatError);
}

TEST(RoutingLink, SyntaxTable) {
    const std::string object = R"({"ProxySites":["geosite:youtube"],"GlobalProxy":true})";
    const QString add = linkOf(object);
    const auto expected = parseRoutingLink(add);
    ASSERT_TRUE(expected);
    EXPECT_TRUE(expected->globalProxy);

    // Forms that give the same profile.
    for (const QString& link : {linkOf(object, "lumi://routing/onadd/"), "  \t" + add + " \n"})
        EXPECT_EQ(parseRoutingLink(link), expected) << link.toStdString();

    const QString payload = add.mid(QString("lumi://routing/add/").size());
    const QString noneOf[] = {
        "LUMI://routing/add/" + payload,
        "lumi://ROUTING/add/" + payload,
        add + "#x",
        add + " trailing",
        "lumi://routing/add/",
        "lumi://routing/Add/" + payload,
        "lumi://routing/add/" + QString(payload).replace('+', '-').replace('/', '_') + "-_",
        "lumi://routing/add/" +
            payload.left(payload.indexOf('=') < 0 ? payload.size() - 1 : payload.indexOf('=')),
        "lumi://routing/add/QUJD=RA==", // padding inside
        "lumi://routing/add/QQ",        // missing padding
        linkOf("[1,2]"),
        linkOf(R"({"ProxyIp": []})"),
        linkOf("{not json"),
        linkOf("\"text\""),
        "lumi://routing/add/" + QString::fromLatin1(QByteArray("\xff\xfe{}").toBase64()),
        linkOf(R"({"ProxySites": [], "Geoipurl": "http://bad host/"})"),
        "",
        "lumi://add/" + payload,
    };
    for (const QString& link : noneOf)
        EXPECT_FALSE(parseRoutingLink(link)) << link.toStdString();

    EXPECT_TRUE(parseRoutingLink(linkOf(R"({"ProxySites": []})")));
}

TEST(RoutingProfile, DefaultAssetParsesAndSplitsRussianTrafficFromTheRest) {
    const RoutingProfile profile =
        loadRoutingProfileFile(QStringLiteral(QVPN_SOURCE_DIR "/assets/default_routing.json"));
    EXPECT_TRUE(profile.globalProxy);
    EXPECT_TRUE(profile.directIp.contains("geoip:ru"));
    EXPECT_TRUE(profile.directSites.contains("geosite:category-ru"));
    EXPECT_TRUE(profile.blockSites.contains("geosite:category-ads-all"));
    EXPECT_FALSE(profile.proxySites.isEmpty());

    EXPECT_THROW(loadRoutingProfileFile("/nonexistent/routing.json"), std::runtime_error);
}

// A routing link travels in a subscription header and a profile file can be replaced on disk:
// both are refused when nested too deep, before the profile's readers copy or dump anything.
TEST(RoutingProfile, NestingTooDeepIsRefusedInLinksAndFiles) {
    const QByteArray deep = R"({"ProxySites":["geosite:youtube"],"DomainProxy":)" +
                            testsupport::nestedArrays(testsupport::kHostileJsonDepth) + "}";
    EXPECT_FALSE(parseRoutingLink(linkOf(deep.toStdString())));

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath("routing.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(deep);
    file.close();
    try {
        loadRoutingProfileFile(path);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("nests deeper than 100 levels"), std::string::npos)
            << e.what();
    }
}
