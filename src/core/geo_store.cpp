#include "core/geo_store.h"

#include "core/service_settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <filesystem>
#include <memory>
#include <qcoro/qcoronetworkreply.h>
#include <stdexcept>

namespace {

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const {
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
};

bool isAllowed(const QUrl& url) {
    if (url.scheme() != QLatin1String("https"))
        return false;
    return serviceSettings().geoAllowedHosts().contains(url.host());
}

// Writes `body` beside `target` and renames it over the target, so the core never reads a
// half-written database. False on any file-system failure.
bool replaceFile(const QString& target, const QByteArray& body) {
    const QString temporary = target + QStringLiteral(".tmp");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool written = file.write(body) == body.size() && file.flush();
    file.close();
    if (!written) {
        QFile::remove(temporary);
        return false;
    }
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(temporary.toStdU16String()),
                            std::filesystem::path(target.toStdU16String()), error);
    if (error) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

} // namespace

GeoStore::GeoStore(QString directory, QNetworkAccessManager* client,
                   std::chrono::milliseconds limit)
    : directory_(std::move(directory)), client_(client), limit_(limit) {}

QCoro::Task<> GeoStore::ensureFresh(RoutingProfile profile, std::chrono::seconds maxAge) {
    if (!QDir().mkpath(directory_))
        throw std::runtime_error("cannot create the geo data folder " + directory_.toStdString());
    co_await _fetch(profile.geositeUrl, QStringLiteral("geosite.dat"), maxAge);
    co_await _fetch(profile.geoipUrl, QStringLiteral("geoip.dat"), maxAge);
}

QCoro::Task<> GeoStore::_fetch(QUrl url, QString fileName, std::chrono::seconds maxAge) {
    const QString target = directory_ + QLatin1Char('/') + fileName;
    const QFileInfo existing(target);
    if (existing.exists()) {
        const qint64 age =
            existing.lastModified().msecsTo(QDateTime::currentDateTime()); // milliseconds
        if (age < std::chrono::duration_cast<std::chrono::milliseconds>(maxAge).count())
            co_return;
    }
    if (!isAllowed(url))
        co_return;

    QNetworkRequest request(url);
    // A redirect could lead off the allow-list: it counts as a failed download.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(client_->get(request));
    const bool finished = co_await qCoro(reply.get()).waitForFinished(limit_);
    if (!finished || reply->error() != QNetworkReply::NoError)
        co_return;
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        co_return;
    const QByteArray body = reply->readAll();
    if (body.size() < kMinimumBytes)
        co_return;
    replaceFile(target, body);
}
