#include "core/geo_store.h"

#include "core/local_stores.h"
#include "core/reply_wait.h"
#include "core/service_settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>
#include <stdexcept>

namespace {

bool isAllowed(const QUrl& url) {
    if (url.scheme() != QLatin1String("https"))
        return false;
    return serviceSettings().geoAllowedHosts().contains(url.host());
}

// Streams the answer into `file` until the reply ends. False when it fails, passes `maxBytes`
// or does not end before `deadline`.
QCoro::Task<bool> streamBody(QNetworkReply* reply, AtomicFile& file, qint64 maxBytes,
                             std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if ((length.isValid() && length.toLongLong() > maxBytes) ||
            file.size() + reply->bytesAvailable() > maxBytes)
            co_return false;
        if (reply->bytesAvailable() > 0)
            file.write(reply->readAll());
        if (reply->isFinished())
            co_return reply->error() == QNetworkReply::NoError;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !co_await awaitReplyActivity(reply, left))
            co_return false;
    }
}

} // namespace

GeoStore::GeoStore(QString directory, QNetworkAccessManager* client,
                   std::chrono::milliseconds limit, qint64 maxBytes)
    : directory_(std::move(directory)), client_(client), limit_(limit), maxBytes_(maxBytes) {}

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
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    ReplyPtr reply(client_->get(request));
    // Wait for the status first: an error answer never touches the disk.
    while (!reply->isFinished() && replyStatus(reply.get()) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !co_await awaitReplyActivity(reply.get(), left))
            co_return;
    }
    if (replyStatus(reply.get()) != 200)
        co_return;
    try {
        // Written beside the target and synced before the rename: a torn file with a fresh
        // time would count as fresh for a whole maximum age.
        AtomicFile file(target, std::nullopt, target + QStringLiteral(".tmp"));
        if (!co_await streamBody(reply.get(), file, maxBytes_, deadline))
            co_return; // the temporary file goes, the old file stays
        if (file.size() < kMinimumBytes)
            co_return;
        file.commit();
    } catch (const StoreError&) {
        // A file-system failure is as silent as a network one: the old file stays.
    }
}
