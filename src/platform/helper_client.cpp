/*
 * Talks to the privileged helper over a local socket, one JSON object per line. HelperConnection
 * tags each request with a fresh id, parks a PendingReply in pending_ and awaits its done signal.
 * onReadable cuts the incoming bytes into lines, and onLine routes each line to its matching slot
 * or emits it as an event. On disconnect, drop settles every open slot with null.
 * stopTunnelThroughHelper is a blocking one-shot stop request, and helperCoreExecutable reads the
 * core path from the settings file.
 */
#include "platform/helper_client.h"

#include "core/outside_json.h"
#include "core/service_settings.h"
#include "core/signal_wait.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>

namespace helpertext {
QString unreachable(const QString& detail) {
    return QStringLiteral("Служба lumivor-helper недоступна (") + detail +
           QStringLiteral("). Проверьте: systemctl status lumivor-helper");
}
QString noAnswer() {
    return QStringLiteral("Служба lumivor-helper не ответила вовремя");
}
QString connectionLost() {
    return QStringLiteral("Связь со службой lumivor-helper потеряна");
}
QString refusedWithoutReason() {
    return QStringLiteral("Служба lumivor-helper отказала без объяснения");
}
} // namespace helpertext

QString helperSocketPath() {
    // The environment variable is consulted only in builds with overrides compiled in. An empty
    // variable falls back to the fixed path.
    if (ServiceSettings::overridesCompiledIn()) {
        const QString fromEnvironment = qEnvironmentVariable("QVPN_HELPER_SOCKET");
        if (!fromEnvironment.isEmpty())
            return fromEnvironment;
    }
    return QStringLiteral("/run/lumivor/helper.sock");
}

bool helperSocketPresent(const QString& socketPath) {
    const QFileInfo info(socketPath);
    // A socket node is neither a directory nor a regular file. This excludes a plain file at that
    // path, but it does not check that anything accepts connections.
    return info.exists() && !info.isDir() && !info.isFile();
}

namespace {
// None for a reply that says ok, else the text to show.
std::optional<QString> refusalOf(const nlohmann::json& reply) {
    // A reply without "ok" counts as a refusal. An "error" that is missing or not a string gives
    // the generic refusal text.
    if (reply.value("ok", false))
        return std::nullopt;
    const auto error = reply.find("error");
    return error != reply.end() && error->is_string()
               ? QString::fromStdString(error->get<std::string>())
               : helpertext::refusedWithoutReason();
}
} // namespace

QString helperCoreExecutable(const QString& configFile) {
    QFile file(configFile);
    if (file.open(QIODevice::ReadOnly)) {
        // A settings file of a few lines; anything longer is not read further.
        const QByteArray content = file.read(64 * 1024);
        for (const QByteArray& rawLine : content.split('\n')) {
            const QByteArray line = rawLine.trimmed();
            // Only lines whose trimmed text starts with # are skipped. A # later in a line stays
            // part of the value.
            if (line.startsWith('#'))
                continue;
            const qsizetype equals = line.indexOf('=');
            // equals > 0 rejects a line that starts with "=". Key and value are trimmed, so "core
            // = /opt/c" gives "/opt/c".
            if (equals > 0 && line.left(equals).trimmed() == "core") {
                const QString path = QString::fromUtf8(line.mid(equals + 1).trimmed());
                // A relative path is skipped and the scan goes on, so the first absolute core=
                // line wins.
                if (path.startsWith(QLatin1Char('/')))
                    return path;
            }
        }
    }
    return QString::fromLatin1(kDefaultHelperCore);
}

// The slot of one request: settled by its reply or by the loss of the connection.
class HelperConnection::PendingReply : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The answer and the flag are set before done is emitted, so a woken waiter reads a complete
    // reply. onLine and drop check settled, so a slot settles at most once.
    void settle(nlohmann::json reply) {
        answer = std::move(reply);
        settled = true;
        Q_EMIT done();
    }
    nlohmann::json answer;
    bool settled = false;

Q_SIGNALS:
    void done();
};

HelperConnection::HelperConnection(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)), socket_(new QLocalSocket(this)) {
    connect(socket_, &QLocalSocket::readyRead, this, &HelperConnection::onReadable);
    connect(socket_, &QLocalSocket::disconnected, this, &HelperConnection::drop);
}

HelperConnection::~HelperConnection() {
    // Detaching the socket's signals first keeps its disconnected signal from calling drop while
    // this object is being destroyed.
    socket_->disconnect(this);
    // The waiting requests see their slot go and fail; nothing here is touched afterwards.
    for (const QPointer<PendingReply>& pending : std::as_const(pending_))
        delete pending.data();
}

bool HelperConnection::isOpen() const {
    return !lost_ && socket_->state() == QLocalSocket::ConnectedState;
}

QCoro::Task<> HelperConnection::open(std::chrono::milliseconds limit) {
    QPointer<HelperConnection> self(this);
    QLocalSocket* socket = socket_;
    socket->connectToServer(socketPath_);
    // The connection can succeed or fail immediately. Waiting only in ConnectingState avoids
    // waiting out the limit for a signal that was already emitted.
    if (socket->state() == QLocalSocket::ConnectingState)
        co_await SignalWait(socket, limit, &QLocalSocket::connected, &QLocalSocket::errorOccurred);
    if (!self)
        throw HelperError(helpertext::connectionLost());
    if (socket->state() != QLocalSocket::ConnectedState) {
        const QString reason = socket->errorString();
        socket->abort();
        throw HelperError(helpertext::unreachable(reason));
    }
}

QCoro::Task<nlohmann::json> HelperConnection::request(nlohmann::ordered_json body,
                                                      std::chrono::milliseconds limit) {
    if (!isOpen())
        throw HelperError(helpertext::connectionLost());
    QPointer<HelperConnection> self(this);
    // Ids start at 1 and only grow. A reply arriving after its request timed out finds no slot in
    // pending_ and is dropped.
    const qint64 id = nextId_++;
    body["id"] = id;
    // The destructor deletes this slot, which nulls the QPointer, so the check after the wait
    // throws instead of touching freed memory.
    QPointer<PendingReply> pending = new PendingReply(this);
    pending_.insert(id, pending);
    socket_->write(QByteArray::fromStdString(body.dump()) + '\n');
    // Any value of came other than 0 is treated as no answer.
    const int came = co_await SignalWait(pending.data(), limit, &PendingReply::done);
    if (!self || !pending)
        throw HelperError(helpertext::connectionLost());
    pending_.remove(id);
    pending->deleteLater();
    if (came != 0 || !pending->settled)
        throw HelperError(helpertext::noAnswer());
    const nlohmann::json reply = pending->answer;
    // Null is what drop settles a slot with, which marks a lost connection as opposed to a
    // time-out.
    if (reply.is_null())
        throw HelperError(helpertext::connectionLost());
    if (const std::optional<QString> refusal = refusalOf(reply))
        throw HelperRefusal(*refusal);
    co_return reply;
}

void HelperConnection::onReadable() {
    QPointer<HelperConnection> self(this);
    buffer_ += socket_->readAll();
    qsizetype start = 0;
    // Only complete lines are handled. With a buffer of "a\nb\nc", lines a and b go to onLine,
    // start ends at 4, and "c" is kept for the next read.
    for (qsizetype end; (end = buffer_.indexOf('\n', start)) >= 0; start = end + 1) {
        onLine(buffer_.mid(start, end - start));
        // The check runs after every line because onLine settles replies and emits signals, and
        // their listeners may delete or drop this connection.
        if (!self || lost_) // a listener deleted this connection, or it was dropped
            return;
    }
    buffer_.remove(0, start);
    // Only the unfinished tail is measured, so a single line growing past kMaxLineBytes without a
    // newline ends the connection.
    if (buffer_.size() > kMaxLineBytes) {
        socket_->abort();
        drop();
    }
}

void HelperConnection::onLine(const QByteArray& line) {
    // The helper is root's, but its lines are still parsed with the depth limit of outside JSON.
    auto parsed = parseOutsideJson(std::string_view(line.constData(), line.size()));
    // Text that does not parse, or is not an object, is ignored silently.
    if (!parsed.ok() || !parsed.value.is_object())
        return;
    const nlohmann::json message = std::move(parsed.value);
    const auto id = message.find("id");
    // A message with an integer id is treated as a reply even if it also carries "event". Unknown
    // or already-settled ids are ignored.
    if (id != message.end() && id->is_number_integer()) {
        const QPointer<PendingReply> pending = pending_.value(id->get<qint64>());
        if (pending && !pending->settled)
            pending->settle(message);
        return;
    }
    if (message.contains("event"))
        Q_EMIT eventArrived(message);
}

void HelperConnection::drop() {
    // lost_ lets drop run only once, whether it is reached from the disconnected signal or from
    // the overflow in onReadable.
    if (lost_)
        return;
    lost_ = true;
    QPointer<HelperConnection> self(this);
    // self is re-checked afterwards because settling emits done to waiters that may delete this
    // connection.
    for (const QPointer<PendingReply>& pending : std::as_const(pending_))
        if (pending && !pending->settled)
            pending->settle(nlohmann::json()); // null: the connection went
    if (self)
        Q_EMIT lost();
}

std::optional<QString> stopTunnelThroughHelper(const QString& socketPath,
                                               std::chrono::milliseconds limit) {
    const QDeadlineTimer deadline(limit);
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    // One deadline covers the connect and every read, so the whole call stays within about limit.
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime())))
        return helpertext::unreachable(socket.errorString());
    // The fixed id 1 suffices because this socket carries only this one request.
    socket.write("{\"id\":1,\"op\":\"stop\"}\n");
    QByteArray received;
    // The size check before each wait bounds memory while no newline has come.
    while (!received.contains('\n')) {
        if (received.size() > HelperConnection::kMaxLineBytes ||
            !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return helpertext::noAnswer();
        received += socket.readAll();
    }
    // Only the first line is used, and any further bytes are discarded.
    const QByteArray line = received.left(received.indexOf('\n'));
    const auto reply = parseOutsideJson(std::string_view(line.constData(), line.size()));
    if (!reply.ok() || !reply.value.is_object())
        return helpertext::noAnswer();
    // The result is none when the helper answered ok, otherwise the refusal text.
    return refusalOf(reply.value);
}

#include "helper_client.moc"
