#include "core/service_settings.h"

#include <QSslCertificate>
#include <QSslConfiguration>

namespace {

QUrl withoutTrailingSlash(QUrl url) {
    QString path = url.path();
    while (path.endsWith('/'))
        path.chop(1);
    url.setPath(path);
    return url;
}

ServiceSettings& current() {
    static ServiceSettings settings = ServiceSettings::defaults();
    return settings;
}

} // namespace

ServiceSettings ServiceSettings::defaults() {
    ServiceSettings s;
    s.serviceBase = QUrl(QStringLiteral("https://q-vpn.net"));
    s.geoBase = QUrl(QStringLiteral("https://q-vpn.net/geo"));
    s.probeUrl = QUrl(QStringLiteral("https://www.gstatic.com/generate_204"));
    return s;
}

bool ServiceSettings::overridesCompiledIn() {
#ifdef QVPN_SERVICE_OVERRIDES
    return true;
#else
    return false;
#endif
}

ServiceSettings ServiceSettings::fromEnvironment(const QProcessEnvironment& env) {
    ServiceSettings s = defaults();
    if (!overridesCompiledIn())
        return s; // a release for Windows: the user's environment must not redirect the service
    auto urlFrom = [&env](const char* name, QUrl& target) {
        const QString value = env.value(QString::fromLatin1(name)).trimmed();
        if (value.isEmpty())
            return;
        // Only https: the key and the updates must never travel unprotected or to a host that
        // could not prove who it is.
        const QUrl url(value, QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
            throw ServiceSettingsError(QString::fromLatin1(name) +
                                       QStringLiteral(" must be an https address, not \"") + value +
                                       QStringLiteral("\""));
        target = url;
    };
    urlFrom("QVPN_SERVICE_URL", s.serviceBase);
    urlFrom("QVPN_GEO_URL", s.geoBase);
    urlFrom("QVPN_PROBE_URL", s.probeUrl);
    s.caFile = env.value(QStringLiteral("QVPN_CA_FILE")).trimmed();
    s.serviceBase = withoutTrailingSlash(s.serviceBase);
    s.geoBase = withoutTrailingSlash(s.geoBase);
    return s;
}

ServiceSettingsError::ServiceSettingsError(const QString& message)
    : std::runtime_error(message.toStdString()), message_(message) {}

QUrl ServiceSettings::apiUrl() const {
    return page(QStringLiteral("/api.php"));
}

QUrl ServiceSettings::page(const QString& pathAndQuery) const {
    return QUrl(serviceBase.toString(QUrl::FullyEncoded) + pathAndQuery);
}

QUrl ServiceSettings::geoFileUrl(const QString& fileName) const {
    return QUrl(geoBase.toString(QUrl::FullyEncoded) + '/' + fileName);
}

QStringList ServiceSettings::geoAllowedHosts() const {
    QStringList hosts{serviceBase.host().toLower()};
    const QString geoHost = geoBase.host().toLower();
    if (!hosts.contains(geoHost))
        hosts << geoHost;
    return hosts;
}

bool trustExtraCertificates(const QString& pemFile) {
    const auto certificates = QSslCertificate::fromPath(pemFile, QSsl::Pem);
    if (certificates.isEmpty())
        return false;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(config);
    return true;
}

const ServiceSettings& serviceSettings() {
    return current();
}

void setServiceSettings(const ServiceSettings& settings) {
    current() = settings;
}
