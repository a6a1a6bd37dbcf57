#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

// The service's endpoints: compiled-in defaults, overridable at start by environment variables
// (QVPN_SERVICE_URL, QVPN_GEO_URL, QVPN_PROBE_URL, QVPN_CA_FILE).
struct ServiceSettings {
    QUrl serviceBase; // web and API host; the API is <base>/api.php
    QUrl geoBase;     // <base>/geoip.dat and <base>/geosite.dat
    QUrl probeUrl;    // connectivity check used by latency tests and the balancer
    QString caFile;   // extra trusted certificates (PEM), empty for none

    static ServiceSettings defaults();
    static ServiceSettings
    fromEnvironment(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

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
