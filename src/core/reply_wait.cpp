#include "core/reply_wait.h"

#include "core/signal_wait.h"

namespace {

QCoro::Task<bool> awaitReply(QNetworkReply* reply, std::chrono::milliseconds limit,
                             bool anyActivity) {
    if (reply->isFinished() || (anyActivity && reply->bytesAvailable() > 0))
        co_return true;
    // SignalWait resumes from the event loop and never binds QTimer's private signal tag,
    // which QCoro's own signal awaiter does (undefined behaviour).
    int signal = -1;
    if (anyActivity)
        signal = co_await SignalWait(reply, limit, &QNetworkReply::finished, &QIODevice::readyRead,
                                     &QNetworkReply::metaDataChanged);
    else
        signal = co_await SignalWait(reply, limit, &QNetworkReply::finished);
    co_return signal >= 0;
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
