#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <stdexcept>

// An override of the service's endpoints that cannot be used; start-up shows its message.
class ServiceSettingsError : public std::runtime_error {
public:
    explicit ServiceSettingsError(const QString& message);
    const QString& message() const { return message_; }

private:
    QString message_;
};

// The service's endpoints: compiled-in defaults, overridable at start by environment variables
// (QVPN_SERVICE_URL, QVPN_GEO_URL, QVPN_PROBE_URL, QVPN_CA_FILE) for tests and the demo, only
// in builds made with the CMake option QVPN_SERVICE_OVERRIDES (off for Windows, where the
// program runs elevated and the user's environment is not to be trusted by it).
struct ServiceSettings {
    QUrl serviceBase; // web and API host; the API is <base>/api.php
    QUrl geoBase;     // <base>/geoip.dat and <base>/geosite.dat
    QUrl probeUrl;    // connectivity check used by latency tests and the balancer
    QString caFile;   // extra trusted certificates (PEM), empty for none

    static ServiceSettings defaults();
    // The defaults with the overrides of `env` when they are compiled in. Throws
    // ServiceSettingsError for an override that is not an https address with a host.
    static ServiceSettings
    fromEnvironment(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
    static bool overridesCompiledIn();

    // <base>/api.php
    QUrl apiUrl() const;
    // A page or file under the service base, e.g. page("/oferta.html").
    QUrl page(const QString& pathAndQuery) const;
    QUrl geoFileUrl(const QString& fileName) const;
    // Hosts the geo downloader may fetch from.
    QStringList geoAllowedHosts() const;
};

// Adds the certificates of `pemFile` to the process-wide TLS trust. Verification stays on:
// this is how a local test or demo service becomes trusted. Returns false when the file holds
// no certificate.
bool trustExtraCertificates(const QString& pemFile);

// The settings in force for this process: set once at start-up (the app, a test or the demo).
const ServiceSettings& serviceSettings();
void setServiceSettings(const ServiceSettings& settings);
