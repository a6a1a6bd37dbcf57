#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

// A malformed profile: the required "ProxySites" list is missing or not a list, or a geo URL
// does not parse. A routing link with such a profile is treated as absent.
class RoutingFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A profile whose optional list or "DnsHosts" has the wrong JSON type. Not a format error:
// it reaches the caller of parseRoutingLink.
class RoutingTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which traffic goes through the tunnel, which goes around it and which is dropped, which DNS
// servers to use and where the geo databases come from. The lists hold Xray routing matchers
// ("geosite:<category>", "geoip:<category>", domains, addresses, CIDR ranges) as written.
struct RoutingProfile {
    QStringList proxySites;
    QStringList proxyIp;
    QStringList directSites;
    QStringList directIp;
    QStringList blockSites;
    QStringList blockIp;
    QString remoteDnsIp = QStringLiteral("1.1.1.1");
    QString domesticDnsIp = QStringLiteral("77.88.8.8");
    QString domainStrategy = QStringLiteral("IPIfNonMatch");
    std::vector<std::pair<QString, QString>> dnsHosts; // name to address, in the profile's order
    QUrl geoipUrl;
    QUrl geositeUrl;
    bool globalProxy = false;

    // Builds a profile from the service's JSON object (key names as the service writes them).
    // Throws RoutingFormatError or RoutingTypeError.
    static RoutingProfile fromJson(const nlohmann::ordered_json& object);

    bool operator==(const RoutingProfile&) const = default;
};

// The default geo database URLs on the service's geo-data host.
QUrl defaultGeoipUrl();
QUrl defaultGeositeUrl();

// "lumi://routing/add/<Base64 JSON>" or "lumi://routing/onadd/<Base64 JSON>". None when the
// link or its profile is malformed; a RoutingTypeError is passed on.
std::optional<RoutingProfile> parseRoutingLink(const QString& text);

// Reads the default profile asset. Throws (RoutingFormatError, RoutingTypeError or
// std::runtime_error for an unreadable file or bad JSON): a broken asset is a start-up failure.
RoutingProfile loadRoutingProfileFile(const QString& path);
