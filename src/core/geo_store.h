#pragma once

#include "core/routing_profile.h"

#include <QString>
#include <QUrl>
#include <chrono>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

// Keeps "geosite.dat" and "geoip.dat" (the core's geo databases) in one folder and refreshes
// them from the routing profile's URLs, at most once per maximum age. Downloads come only from
// the service's own hosts over https; every download failure is silent and leaves the previous
// file in use.
class GeoStore {
public:
    static constexpr std::chrono::seconds kDefaultMaxAge{86400};
    static constexpr std::chrono::milliseconds kDownloadLimit{60000};
    static constexpr qint64 kMinimumBytes = 1000; // shorter bodies are error pages, not data
    static constexpr qint64 kMaximumBytes = 64LL * 1024 * 1024; // streamed to disk up to this

    // `limit` bounds each whole download, `maxBytes` its size; tests inject smaller ones.
    GeoStore(QString directory, QNetworkAccessManager* client,
             std::chrono::milliseconds limit = kDownloadLimit, qint64 maxBytes = kMaximumBytes);

    QString directory() const { return directory_; }

    // Refreshes geosite, then geoip. Throws only when the folder cannot be created.
    QCoro::Task<> ensureFresh(RoutingProfile profile, std::chrono::seconds maxAge = kDefaultMaxAge);

    QCoro::Task<> _fetch(QUrl url, QString fileName, std::chrono::seconds maxAge);

private:
    QString directory_;
    QNetworkAccessManager* client_;
    std::chrono::milliseconds limit_;
    qint64 maxBytes_;
};
