#include "core/reply_wait.h"

#include <QObject>
#include <QTimer>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace {

QCoro::Task<bool> awaitReply(QNetworkReply* reply, std::chrono::milliseconds limit,
                             bool anyActivity) {
    if (reply->isFinished() || (anyActivity && reply->bytesAvailable() > 0))
        co_return true;
    // One timer is both the limit and the wake-up: an event of the reply restarts it at zero.
    QTimer timer;
    timer.setSingleShot(true);
    bool woken = false;
    auto wake = [&timer, &woken] {
        woken = true;
        timer.start(0);
    };
    QObject context;
    QObject::connect(reply, &QNetworkReply::finished, &context, wake);
    if (anyActivity) {
        QObject::connect(reply, &QNetworkReply::readyRead, &context, wake);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &context, wake);
    }
    timer.start(limit);
    co_await qCoro(&timer, &QTimer::timeout);
    co_return woken;
}

} // namespace

void ReplyDeleter::operator()(QNetworkReply* reply) const {
    if (!reply)
        return;
    if (!reply->isFinished())
        reply->abort();
    reply->deleteLater();
}

QCoro::Task<bool> awaitReplyFinished(QNetworkReply* reply, std::chrono::milliseconds limit) {
    return awaitReply(reply, limit, false);
}

QCoro::Task<bool> awaitReplyActivity(QNetworkReply* reply, std::chrono::milliseconds limit) {
    return awaitReply(reply, limit, true);
}

int replyStatus(const QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}
