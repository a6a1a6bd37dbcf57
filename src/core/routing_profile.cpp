#include "core/routing_profile.h"

#include "core/base64_text.h"
#include "core/outside_json.h"
#include "core/service_settings.h"

#include <QFile>

using Json = nlohmann::ordered_json;

namespace {

// The text form of a scalar: strings unchanged, everything else as JSON writes it (53, true).
QString textOf(const Json& value) {
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string&>());
    return QString::fromStdString(value.dump());
}

// The value of `key`, or null when it is absent (an explicit null counts as absent too).
const Json& member(const Json& object, const char* key) {
    static const Json null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

QStringList listOf(const Json& value) {
    QStringList list;
    list.reserve(qsizetype(value.size()));
    for (const Json& element : value)
        list.append(textOf(element));
    return list;
}

QStringList optionalList(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (value.is_null())
        return {};
    if (!value.is_array())
        throw RoutingTypeError(std::string(key) + " must be a list");
    return listOf(value);
}

QString optionalText(const Json& object, const char* key, const QString& fallback) {
    const Json& value = member(object, key);
    return value.is_null() ? fallback : textOf(value);
}

QUrl optionalUrl(const Json& object, const char* key, const QUrl& fallback) {
    const Json& value = member(object, key);
    if (value.is_null())
        return fallback;
    const QString text = textOf(value);
    // An empty address names no host of its own: the default stays, and the rest of the
    // profile is kept.
    if (text.isEmpty())
        return fallback;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        throw RoutingFormatError(std::string(key) + " is not a URL");
    return url;
}

} // namespace

QUrl defaultGeoipUrl() {
    return serviceSettings().geoFileUrl(QStringLiteral("geoip.dat"));
}

QUrl defaultGeositeUrl() {
    return serviceSettings().geoFileUrl(QStringLiteral("geosite.dat"));
}

RoutingProfile RoutingProfile::fromJson(const Json& object) {
    if (!object.is_object())
        throw RoutingFormatError("a routing profile must be an object");
    RoutingProfile profile;
    const Json& proxySites = member(object, "ProxySites");
    if (!proxySites.is_array())
        throw RoutingFormatError("ProxySites");
    profile.proxySites = listOf(proxySites);
    profile.proxyIp = optionalList(object, "ProxyIp");
    profile.directSites = optionalList(object, "DirectSites");
    profile.directIp = optionalList(object, "DirectIp");
    profile.blockSites = optionalList(object, "BlockSites");
    profile.blockIp = optionalList(object, "BlockIp");
    (void)optionalText(object, "RemoteDNSDomain", {}); // part of the format, not used
    profile.remoteDnsIp = optionalText(object, "RemoteDNSIP", profile.remoteDnsIp);
    profile.domesticDnsIp = optionalText(object, "DomesticDNSIP", profile.domesticDnsIp);
    profile.domainStrategy = optionalText(object, "DomainStrategy", profile.domainStrategy);
    const Json& hosts = member(object, "DnsHosts");
    if (!hosts.is_null()) {
        if (!hosts.is_object())
            throw RoutingTypeError("DnsHosts must be an object");
        for (auto it = hosts.begin(); it != hosts.end(); ++it)
            profile.dnsHosts.emplace_back(QString::fromStdString(it.key()), textOf(it.value()));
    }
    profile.geoipUrl = optionalUrl(object, "Geoipurl", defaultGeoipUrl());
    profile.geositeUrl = optionalUrl(object, "Geositeurl", defaultGeositeUrl());
    (void)optionalText(object, "LastUpdated", {});
    const Json& global = member(object, "GlobalProxy");
    profile.globalProxy = !global.is_null() && textOf(global).toLower() == QLatin1String("true");
    return profile;
}

std::optional<RoutingProfile> parseRoutingLink(const QString& text) {
    // ^lumi://routing/(?:on)?add/([A-Za-z0-9+/=]+)$ on the trimmed text, letter case kept.
    static const QString addPrefix = QStringLiteral("lumi://routing/add/");
    static const QString onAddPrefix = QStringLiteral("lumi://routing/onadd/");
    const QString trimmed = text.trimmed();
    QStringView payload;
    if (trimmed.startsWith(addPrefix))
        payload = QStringView(trimmed).sliced(addPrefix.size());
    else if (trimmed.startsWith(onAddPrefix))
        payload = QStringView(trimmed).sliced(onAddPrefix.size());
    else
        return std::nullopt;
    if (payload.isEmpty())
        return std::nullopt;
    for (const QChar c : payload) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                             (u >= '0' && u <= '9') || u == '+' || u == '/' || u == '=';
        if (!allowed)
            return std::nullopt;
    }

    const auto bytes = base64text::decode(payload, base64text::Mode::Strict);
    if (!bytes)
        return std::nullopt;
    if (!base64text::strictUtf8(*bytes))
        return std::nullopt;
    const auto parsed = parseOutsideJson<Json>(std::string_view(bytes->constData(), bytes->size()));
    if (!parsed.ok() || !parsed.value.is_object())
        return std::nullopt;
    try {
        return RoutingProfile::fromJson(parsed.value);
    } catch (const RoutingFormatError&) {
        return std::nullopt;
    }
}

RoutingProfile loadRoutingProfileFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the routing profile " + path.toStdString());
    const QByteArray bytes = file.readAll();
    const auto parsed = parseOutsideJson<Json>(std::string_view(bytes.constData(), bytes.size()));
    if (parsed.fault == JsonFault::tooDeep)
        throw std::runtime_error("the routing profile " + path.toStdString() +
                                 " nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    if (!parsed.ok())
        throw std::runtime_error("the routing profile " + path.toStdString() +
                                 " is not valid JSON");
    return RoutingProfile::fromJson(parsed.value);
}
