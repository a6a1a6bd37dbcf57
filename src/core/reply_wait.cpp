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

namespace {

bool declaresTooMuch(const QNetworkReply* reply, qint64 maxBytes) {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() && length.toLongLong() > maxBytes;
}

} // namespace

QCoro::Task<CappedBody> readCappedBody(QNetworkReply* reply, qint64 maxBytes,
                                       std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    CappedBody result;
    for (;;) {
        if (declaresTooMuch(reply, maxBytes) ||
            result.bytes.size() + reply->bytesAvailable() > maxBytes) {
            reply->abort();
            result.outcome = BodyOutcome::tooLarge;
            result.bytes.clear();
            co_return result;
        }
        result.bytes += reply->readAll();
        if (reply->isFinished()) {
            result.outcome = BodyOutcome::complete;
            co_return result;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !co_await awaitReplyActivity(reply, left)) {
            reply->abort();
            result.outcome = BodyOutcome::timedOut;
            result.bytes.clear();
            co_return result;
        }
    }
}

bool isCutOffAnswer(const QNetworkReply* reply) {
    // Qt turns error statuses into errors of their own; with 200 every error is a transport
    // failure (connection cut, TLS alert, undecodable body) after the status line.
    return replyStatus(reply) == 200 && reply->error() != QNetworkReply::NoError;
}

int replyStatus(const QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}
