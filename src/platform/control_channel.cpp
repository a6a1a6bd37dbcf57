/*
 * Carries one-shot commands between instances of the same user's program over a local socket. The
 * client writes one JSON request line; the server checks the peer, waits for that line, awaits the
 * handler, writes one JSON reply line and disconnects. The encode and decode pairs define the wire
 * format, and a reply that cannot be decoded becomes noReply on the client's side.
 */
#include "platform/control_channel.h"

#include "core/signal_wait.h"
#include "platform/control_listener.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <nlohmann/json.hpp>

namespace {

#if defined(_WIN32)
constexpr bool kSocketFiles = false;
#else
constexpr bool kSocketFiles = true;
#endif

// Windows pipe names share one namespace, so the name comes from the data folder: the first 16 hex
// digits of SHA-256 over its cleaned absolute path. As a result, "a/../b" and "b" map to the same
// channel.
QString folderDigest(const QString& dataFolder) {
    const QByteArray digest = QCryptographicHash::hash(
        QDir::cleanPath(QDir(dataFolder).absolutePath()).toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(16));
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

} // namespace

QString controlChannelName(const QString& folder) {
    if constexpr (kSocketFiles)
        return QDir(folder).filePath(QStringLiteral("control.sock"));
    return QStringLiteral("lumivor-control-") + folderDigest(folder);
}

// "arguments" is always written, as an empty array when there are none. dump() escapes control
// characters, so an argument that holds a newline still stays on the single framed line.
QByteArray encodeRequest(const ControlRequest& request) {
    nlohmann::ordered_json json;
    json["command"] = utf8(request.command);
    json["arguments"] = nlohmann::json::array();
    for (const QString& argument : request.arguments)
        json["arguments"].push_back(utf8(argument));
    return QByteArray::fromStdString(json.dump()) + '\n';
}

// With exceptions off, malformed text parses to a discarded value, which is not an object and is
// rejected. "arguments" is optional, but a single non-string element rejects the whole request.
std::optional<ControlRequest> decodeRequest(const QByteArray& line) {
    const auto json = nlohmann::json::parse(line.toStdString(), nullptr, false);
    if (!json.is_object() || !json.contains("command") || !json["command"].is_string())
        return std::nullopt;
    ControlRequest request;
    request.command = QString::fromStdString(json["command"].get<std::string>());
    if (json.contains("arguments")) {
        if (!json["arguments"].is_array())
            return std::nullopt;
        for (const auto& argument : json["arguments"]) {
            if (!argument.is_string())
                return std::nullopt;
            request.arguments << QString::fromStdString(argument.get<std::string>());
        }
    }
    return request;
}

QByteArray encodeReply(const ControlReply& reply) {
    nlohmann::ordered_json json;
    json["exitCode"] = reply.exitCode;
    json["output"] = utf8(reply.output);
    json["error"] = utf8(reply.error);
    return QByteArray::fromStdString(json.dump()) + '\n';
}

// Only an integer exitCode is required; an "output" or "error" that is missing or not a string
// leaves that field empty.
std::optional<ControlReply> decodeReply(const QByteArray& line) {
    const auto json = nlohmann::json::parse(line.toStdString(), nullptr, false);
    if (!json.is_object() || !json.contains("exitCode") || !json["exitCode"].is_number_integer())
        return std::nullopt;
    ControlReply reply;
    reply.exitCode = json["exitCode"].get<int>();
    if (json.contains("output") && json["output"].is_string())
        reply.output = QString::fromStdString(json["output"].get<std::string>());
    if (json.contains("error") && json["error"].is_string())
        reply.error = QString::fromStdString(json["error"].get<std::string>());
    return reply;
}

ControlServer::ControlServer(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), listener_(makeControlListener()) {
    connect(listener_.get(), &ControlListener::newConnection, this, &ControlServer::onConnection);
}

ControlServer::~ControlServer() = default;

bool ControlServer::listen(const QString& name) {
    return listener_->listen(name);
}

QString ControlServer::errorString() const {
    return listener_->errorString();
}

void ControlServer::close() {
    listener_->close();
}

// Loops until nextPendingConnection returns null, since several connections can be queued per
// signal. A peer of another user is aborted before any byte is read.
void ControlServer::onConnection() {
    while (QLocalSocket* socket = listener_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsCurrentUser(static_cast<std::intptr_t>(socket->socketDescriptor()))) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto serving = serve(socket);
        Q_UNUSED(serving);
    }
}

// QPointers, because the socket deletes itself on disconnect and the server may be destroyed while
// this coroutine is suspended.
QCoro::Task<> ControlServer::serve(QLocalSocket* rawSocket) {
    QPointer<QLocalSocket> socket(rawSocket);
    QPointer<ControlServer> self(this);
    const QDeadlineTimer deadline(kRequestWait);
    // The wait ends on a full line, on kMaxRequestBytes buffered without a newline, or at the
    // deadline.
    while (socket && !socket->canReadLine() && socket->bytesAvailable() < kMaxRequestBytes &&
           !deadline.hasExpired()) {
        co_await SignalWait(socket.data(), std::chrono::milliseconds(deadline.remainingTime()),
                            &QLocalSocket::readyRead, &QLocalSocket::disconnected);
        // A peer that disconnects without finishing a line ends the wait at once rather than at
        // the deadline.
        if (socket && socket->state() != QLocalSocket::ConnectedState && !socket->canReadLine())
            break;
    }
    if (!socket || !self)
        co_return;
    // Without a complete line (timeout, size cap or early disconnect), the peer gets no reply at
    // all.
    if (!socket->canReadLine()) {
        socket->abort();
        co_return;
    }
    const std::optional<ControlRequest> request = decodeRequest(socket->readLine(kMaxRequestBytes));
    ControlReply reply;
    if (!request) {
        reply = {.exitCode = 2, .output = {}, .error = QStringLiteral("Непонятный запрос")};
    } else {
        // The handler is copied, so the await does not depend on handler_ staying alive.
        Handler handler = handler_;
        reply = co_await handler(*request);
    }
    if (!socket)
        co_return;
    socket->write(encodeReply(reply));
    socket->flush();
    // disconnectFromServer first writes out the pending reply before closing.
    socket->disconnectFromServer();
}

// Blocking and needs no event loop: noInstance if nothing accepts, notOurs for another user's
// listener, noReply for a silent or undecodable answer.
ControlClient::Result ControlClient::send(const QString& name, const ControlRequest& request,
                                          std::chrono::milliseconds connectWait,
                                          std::chrono::milliseconds replyWait) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(static_cast<int>(connectWait.count())))
        return {Outcome::noInstance, {}};
    // Whoever answers must be this user's own program: another user's listener could print
    // anything in its name.
    if constexpr (kSocketFiles) {
        // Checked right after connecting, before the request and its arguments are written.
        if (!listenerIsCurrentUser(static_cast<std::intptr_t>(socket.socketDescriptor())))
            return {Outcome::notOurs, {}};
    }
    socket.write(encodeRequest(request));
    if (!socket.waitForBytesWritten(static_cast<int>(connectWait.count())))
        return {Outcome::noReply, {}};
    const QDeadlineTimer deadline(replyWait);
    QByteArray received;
    while (!received.contains('\n') && !deadline.hasExpired()) {
        // remainingTime() is -1 for a deadline that never expires, which waitForReadyRead would
        // treat as no timeout; taking at least 1 ms keeps each wait finite.
        if (!socket.waitForReadyRead(
                static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
            break;
        received += socket.readAll();
    }
    received += socket.readAll();
    // Only the first line counts, and any bytes after it are ignored.
    const qsizetype end = received.indexOf('\n');
    if (end < 0)
        return {Outcome::noReply, {}};
    const auto reply = decodeReply(received.left(end));
    if (!reply)
        return {Outcome::noReply, {}};
    return {Outcome::replied, *reply};
}
