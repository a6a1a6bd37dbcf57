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

// Answer sizes the clients accept into memory; larger answers are refused.
inline constexpr qint64 kMiB = 1024 * 1024;

enum class BodyOutcome {
    complete, // the reply finished (successfully or not: see its error and status)
    tooLarge, // the declared length or the bytes received passed the cap; the reply is aborted
    timedOut, // `limit` passed first; the reply is aborted
};

struct CappedBody {
    BodyOutcome outcome = BodyOutcome::timedOut;
    QByteArray bytes;
};

// Reads a whole answer within `limit`, holding at most `maxBytes` of body in memory: a
// content length above the cap is refused before the body comes, and so is a body (with or
// without a length) that grows past it.
QCoro::Task<CappedBody> readCappedBody(QNetworkReply* reply, qint64 maxBytes,
                                       std::chrono::milliseconds limit);

// True when the reply failed after an HTTP answer had begun with status 200: the connection
// was cut or the body could not be read, so the answer is incomplete.
bool isCutOffAnswer(const QNetworkReply* reply);

// The HTTP status of an answer, or 0 when no HTTP answer arrived.
int replyStatus(const QNetworkReply* reply);
