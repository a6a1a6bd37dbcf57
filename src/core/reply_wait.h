#pragma once

#include <QNetworkReply>
#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>

// Owns a reply and makes sure it is finished or aborted before it is deleted, so the shared
// network manager never outlives or loses track of a running request.
struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const;
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Waits until the reply has finished. False when `limit` passed first (the reply keeps
// running; the caller aborts it).
QCoro::Task<bool> awaitReplyFinished(QNetworkReply* reply, std::chrono::milliseconds limit);

// Waits until the reply shows any sign of life: headers, body data or the end. False when
// nothing happened within `limit`.
QCoro::Task<bool> awaitReplyActivity(QNetworkReply* reply, std::chrono::milliseconds limit);

// The HTTP status of an answer, or 0 when no HTTP answer arrived.
int replyStatus(const QNetworkReply* reply);
