/*
 * Runs the privileged helper. A local socket server takes newline-delimited JSON requests and
 * identifies each peer by SO_PEERCRED. Read-only operations are answered at once, while start,
 * stop, reroute, protect and unprotect run one at a time through queue_. A start builds a fresh
 * core folder, adds host routes to the servers via the current default gateway, and writes records
 * into the run folder (core pid with start time, routes, leak owner) so that sweepLeftovers can
 * undo what a crashed helper left. owner_ ties the running core to the uid that started it, and
 * leakOwner_ ties the leak policy to a uid. Core output is kept in lastLines_ and pushed as events
 * to subscribed peers of the owner and to root.
 */
#include "helper/helper_daemon.h"

#include "core/local_stores.h"
#include "core/outside_json.h"
#include "helper/config_guard.h"
#include "helper/core_process.h"
#include "helper/leak_protection.h"
#include "helper/peer_files.h"
#include "platform/host_routes.h"
#include "platform/local_ports.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using Json = nlohmann::ordered_json;

namespace {

// Upper bound on how much of the routes record is read; addresses past it are not deleted.
constexpr qint64 kMaxRecordBytes = 1024 * 1024;

// Diagnostics go to stderr with a fixed prefix, converted to the local 8-bit encoding.
void note(const QString& message) {
    std::fprintf(stderr, "lumivor-helper: %s\n", message.toLocal8Bit().constData());
}

// Builds only the error body; callers merge it into a reply that already carries the request id.
Json failure(const QString& error) {
    Json reply;
    reply["ok"] = false;
    reply["error"] = error.toStdString();
    return reply;
}

Json success() {
    Json reply;
    reply["ok"] = true;
    return reply;
}

Json stringArray(const QStringList& list) {
    Json array = Json::array();
    for (const QString& item : list)
        array.push_back(item.toStdString());
    return array;
}

// Returns an empty string when the core file is usable, else a reason for the client. stat follows
// symlinks, so the owner and mode checks apply to the final target.
QString coreExecutableProblem(const QString& path) {
    struct stat info = {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("Ядро VPN не установлено: %1").arg(path);
    // The core runs with network administration rights: a file that others could replace
    // would hand those rights to them.
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)))
        return QStringLiteral("Ядро VPN %1 должно принадлежать root и быть доступно для записи "
                              "только ему")
            .arg(path);
    return {};
}

// Creates `path` afresh (it must not exist), writes `content` and hands it to uid/gid.
bool writeOwnedFile(const QString& path, const QByteArray& content, uid_t uid, gid_t gid) {
    // O_EXCL with O_NOFOLLOW makes the open fail if a file or symlink already sits at the path, so
    // nothing placed there beforehand is written through; 0600 limits access to the owner set
    // below.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    qsizetype written = 0;
    // Writes until every byte is out, retrying on EINTR; a zero or failing write ends the loop,
    // and the size comparison below then reports failure.
    while (written < content.size()) {
        const ssize_t step = ::write(fd, content.constData() + written,
                                     static_cast<size_t>(content.size() - written));
        if (step < 0 && errno == EINTR)
            continue;
        if (step <= 0)
            break;
        written += step;
    }
    // The chown goes through the open descriptor, so it reaches the file just created. On failure
    // the file is left behind; prepareCoreFolder removes the whole folder then.
    const bool ok = written == content.size() && ::fchown(fd, uid, gid) == 0;
    // close always runs, and its failure also counts as failure.
    return ::close(fd) == 0 && ok;
}

} // namespace

// One client connection: its peer's identity (taken before anything is read), the unfinished
// request line and the time that line has been waiting.
class HelperPeer : public QObject {
public:
    // The socket is reparented to the peer, so deleting the peer deletes the socket; the timer is
    // started only while a partial line is waiting.
    HelperPeer(QLocalSocket* socket, PeerIdentity identity, QObject* parent)
        : QObject(parent), socket(socket), identity(identity) {
        socket->setParent(this);
        partialTimer.setSingleShot(true);
    }

    QLocalSocket* socket;
    PeerIdentity identity;
    QByteArray buffer;
    QTimer partialTimer;
    // Set by a subscribe request; only subscribed peers receive output, started and exited events.
    bool subscribed = false;
};

HelperDaemon::HelperDaemon(HelperSettings settings, HostRoutes& routes, LeakProtection& leak,
                           QObject* parent)
    : QObject(parent), settings_(std::move(settings)), routes_(routes), leak_(leak) {}

HelperDaemon::~HelperDaemon() = default;

QString HelperDaemon::routesRecordFile() const {
    return QDir(settings_.runDir).filePath(QStringLiteral("host-routes.txt"));
}

QString HelperDaemon::coreRecordFile() const {
    return QDir(settings_.runDir).filePath(QStringLiteral("core.pid"));
}

QString HelperDaemon::leakOwnerFile() const {
    return QDir(settings_.runDir).filePath(QStringLiteral("leak-owner"));
}

// protect and unprotect are open when no one owns the policy, and otherwise only to its owner and
// to root.
bool HelperDaemon::mayProtect(uid_t uid) const {
    return !leakOwner_ || *leakOwner_ == uid || uid == 0;
}

// Keeps the in-memory owner and the leak-owner file in step; with no owner the file is deleted. A
// failed write is only logged.
void HelperDaemon::setLeakOwner(std::optional<uid_t> uid) {
    leakOwner_ = uid;
    if (!uid) {
        QFile::remove(leakOwnerFile());
        return;
    }
    // Whole or not at all: a record cut short would leave the policy without an owner.
    try {
        writeFileAtomically(leakOwnerFile(), QByteArray::number(*uid),
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    } catch (const std::exception& problem) {
        note(QStringLiteral("cannot record the leak policy's owner: %1").arg(problem.what()));
    }
}

QString HelperDaemon::coreDir() const {
    return QDir(settings_.runDir).filePath(QStringLiteral("core"));
}

// removeServer clears a socket file left by an earlier run before binding; an empty return means
// the server is listening.
QString HelperDaemon::listen() {
    server_ = new QLocalServer(this);
    QLocalServer::removeServer(settings_.socketPath);
    if (!server_->listen(settings_.socketPath))
        return server_->errorString();
    // Any local user may connect; each request is then judged by the peer's uid.
    ::chmod(QFile::encodeName(settings_.socketPath).constData(), 0666);
    connect(server_, &QLocalServer::newConnection, this, &HelperDaemon::onNewConnection);
    return {};
}

void HelperDaemon::onNewConnection() {
    // Drains every pending connection, checking credentials and the per-user limit before a
    // HelperPeer is made.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        ucred credentials = {};
        socklen_t size = sizeof credentials;
        // SO_PEERCRED yields the uid, gid and pid of the connecting process; a connection whose
        // credentials cannot be read in full is dropped.
        if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED,
                         &credentials, &size) != 0 ||
            size != sizeof credentials) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const PeerIdentity who{credentials.uid, credentials.gid, credentials.pid};
        // Counts the open peers of this uid; with maxConnectionsPerUser at 4 and four open, a
        // fifth is aborted. Root is counted like any other uid.
        int sameUser = 0;
        for (const HelperPeer* peer : std::as_const(peers_))
            sameUser += peer->identity.uid == who.uid ? 1 : 0;
        if (sameUser >= settings_.maxConnectionsPerUser) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto* peer = new HelperPeer(socket, who, this);
        peers_.insert(peer);
        // peers_ forgets the peer whenever it is destroyed, by whatever path.
        connect(peer, &QObject::destroyed, this, [this, peer] { peers_.remove(peer); });
        // A line left unfinished for partialRequestLimit aborts the connection.
        connect(&peer->partialTimer, &QTimer::timeout, peer, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        // Each complete line in the buffer goes to onLine, and start marks the first byte not yet
        // consumed. A line longer than maxRequestBytes stops the loop, and the check below then
        // aborts the connection.
        connect(socket, &QLocalSocket::readyRead, peer, [this, peer] {
            peer->buffer += peer->socket->readAll();
            qsizetype start = 0;
            for (qsizetype end; (end = peer->buffer.indexOf('\n', start)) >= 0; start = end + 1) {
                if (end - start > settings_.maxRequestBytes)
                    break;
                onLine(peer, peer->buffer.mid(start, end - start));
            }
            // Once consumed lines are removed, a newline still in the buffer means the loop
            // stopped at an oversized line, and a remainder over the limit is an oversized partial
            // line; either aborts.
            peer->buffer.remove(0, start);
            if (peer->buffer.size() > settings_.maxRequestBytes ||
                peer->buffer.indexOf('\n') >= 0) {
                peer->socket->abort();
                return;
            }
            // The timer is not restarted by new fragments, so the limit counts from when a partial
            // line first appeared.
            if (peer->buffer.isEmpty())
                peer->partialTimer.stop();
            else if (!peer->partialTimer.isActive())
                peer->partialTimer.start(settings_.partialRequestLimit);
        });
        // Bytes that arrived before readyRead was connected would not raise the signal again, so
        // it is raised once through the event loop.
        if (socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(socket, &QLocalSocket::readyRead, Qt::QueuedConnection);
    }
}

void HelperDaemon::send(HelperPeer* peer, const Json& message) {
    // Messages for a peer that is no longer connected are dropped.
    if (peer->socket->state() != QLocalSocket::ConnectedState)
        return;
    // error_handler_t::replace substitutes invalid UTF-8 instead of throwing; each message is one
    // line.
    const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    peer->socket->write(line.data(), static_cast<qint64>(line.size()));
    // A client that never reads does not make the helper hold its output without end.
    if (peer->socket->bytesToWrite() > settings_.maxUnsentBytes)
        peer->socket->abort();
}

// With no owner nothing is sent; otherwise only subscribed peers of that uid or of root receive
// it.
void HelperDaemon::sendEvent(const Json& event, std::optional<uid_t> owner) {
    if (!owner)
        return;
    for (HelperPeer* peer : std::as_const(peers_)) {
        if (peer->subscribed && (peer->identity.uid == *owner || peer->identity.uid == 0))
            send(peer, event);
    }
}

// Control is open when no core runs or it has no owner; otherwise only to the owner and root.
bool HelperDaemon::mayControl(uid_t uid) const {
    return !core_ || !owner_ || *owner_ == uid || uid == 0;
}

// Every peer sees whether a core runs, its owner and the protection state; metricsPort and
// lastLines go only to peers that may control the core.
Json HelperDaemon::statusFields(const PeerIdentity& who) const {
    Json fields;
    const bool running = core_ != nullptr;
    fields["running"] = running;
    if (running && owner_)
        fields["owner"] = *owner_;
    else
        fields["owner"] = nullptr;
    fields["mine"] = running && owner_ && *owner_ == who.uid;
    fields["protection"] = leak_.isOn() ? "on" : "off";
    if (running && mayControl(who.uid)) {
        fields["metricsPort"] = metricsPort_;
        fields["lastLines"] = stringArray(lastLines_);
    }
    return fields;
}

// Every reply carries an id, null when the request could not be read; blank lines get no reply.
void HelperDaemon::onLine(HelperPeer* peer, const QByteArray& line) {
    if (line.trimmed().isEmpty())
        return;
    Json reply;
    reply["id"] = nullptr;
    OutsideJson<Json> parsed =
        parseOutsideJson<Json>(std::string_view(line.constData(), line.size()));
    // Too-deep nesting has its own message; any other fault, a non-object, or a missing integer id
    // or string op gets a generic one.
    if (parsed.fault == JsonFault::tooDeep) {
        reply.update(failure(QStringLiteral("Запрос вложен слишком глубоко")));
        send(peer, reply);
        return;
    }
    Json request = std::move(parsed.value);
    const auto id = request.is_object() ? request.find("id") : request.end();
    const auto op = request.is_object() ? request.find("op") : request.end();
    if (parsed.fault != JsonFault::none || !request.is_object() || id == request.end() ||
        !id->is_number_integer() || op == request.end() || !op->is_string()) {
        reply.update(failure(QStringLiteral("Неверный запрос")));
        send(peer, reply);
        return;
    }
    reply["id"] = *id;
    const std::string name = op->get<std::string>();
    const PeerIdentity& who = peer->identity;
    // hello needs no rights and returns the protocol version together with the status fields.
    if (name == "hello") {
        reply["ok"] = true;
        reply["version"] = kProtocolVersion;
        reply.update(statusFields(who));
    } else if (name == "status" || name == "subscribe") {
        if (!mayControl(who.uid)) {
            reply.update(failure(refusalText()));
        } else if (name == "status") {
            reply["ok"] = true;
            reply.update(statusFields(who));
        } else {
            peer->subscribed = true;
            reply["ok"] = true;
        }
    } else if (name == "start" || name == "stop" || name == "reroute" || name == "protect" ||
               name == "unprotect") {
        // These are answered later by handleQueued; the task is left running and sends its reply
        // when done.
        static_cast<void>(handleQueued(peer, *id, std::move(request)));
        return;
    } else {
        reply.update(failure(QStringLiteral("Неизвестная операция")));
    }
    send(peer, reply);
}

QCoro::Task<> HelperDaemon::handleQueued(HelperPeer* peer, Json id, Json request) {
    // The peer may disconnect while the request waits or runs: the identity is copied now, and the
    // QPointer drops the reply if the peer is gone.
    QPointer<HelperPeer> guard = peer;
    const PeerIdentity who = peer->identity;
    Json reply;
    reply["id"] = id;
    reply.update(co_await queue_.run(
        [this, who, request = std::move(request)] { return perform(who, request); }));
    if (guard)
        send(guard, reply);
}

// start has its own ownership rules, so it is dispatched before mayControl; protect and unprotect
// also need mayProtect. An exception becomes a generic internal error, with the detail only in the
// log.
QCoro::Task<Json> HelperDaemon::perform(PeerIdentity who, Json request) {
    const std::string op = request["op"].get<std::string>();
    try {
        if (op == "start")
            co_return co_await startCore(who, std::move(request));
        if (!mayControl(who.uid))
            co_return failure(refusalText());
        if (op == "stop") {
            co_await stopCore();
            co_return success();
        }
        if (op == "reroute")
            co_return co_await reroute(who);
        // Another user's policy is theirs alone, even while no core runs.
        if (!mayProtect(who.uid))
            co_return failure(refusalText());
        std::optional<QString> error;
        if (op == "protect") {
            const auto allowLan = request.find("allowLan");
            const bool lan =
                allowLan != request.end() && allowLan->is_boolean() && allowLan->get<bool>();
            error = co_await leak_.protect(lan);
        } else {
            error = co_await leak_.unprotect();
        }
        // On success an existing owner is kept, and otherwise the caller becomes owner; turning
        // protection off clears it. Root protecting over the policy of uid 1000 leaves 1000 as the
        // owner.
        if (!error)
            setLeakOwner(leak_.isOn() ? std::optional<uid_t>(leakOwner_.value_or(who.uid))
                                      : std::nullopt);
        co_return error ? failure(*error) : success();
    } catch (const std::exception& error) {
        note(QStringLiteral("%1 failed: %2").arg(QString::fromStdString(op), error.what()));
        co_return failure(QStringLiteral("Внутренняя ошибка службы"));
    }
}

// Refuses when a core of another uid runs, and this holds for root too, or when another uid owns
// the leak policy. Any running core is stopped first, even the caller's own, so a start also
// restarts.
QCoro::Task<Json> HelperDaemon::startCore(PeerIdentity who, Json request) {
    if ((core_ && owner_ && *owner_ != who.uid) || !mayProtect(who.uid))
        co_return failure(refusalText());
    // The daemon may be destroyed during any await; each resume checks self before touching
    // members.
    QPointer<HelperDaemon> self = this;
    co_await stopCore();
    if (!self)
        co_return failure(QStringLiteral("Служба завершается"));

    quint16 freePort = 0;
    try {
        // The port is handed to guardCoreConfig along with the client's config and server IPs.
        freePort = takeFreeLocalPort();
    } catch (const std::exception&) {
        co_return failure(QStringLiteral("Нет свободного локального порта для ядра"));
    }
    const auto config = request.find("config");
    const auto serverIps = request.find("serverIps");
    const CoreConfigVerdict verdict =
        guardCoreConfig(config != request.end() ? *config : Json(),
                        serverIps != request.end() ? *serverIps : Json(), freePort);
    if (!verdict.accepted) {
        note(QStringLiteral("start by uid %1 refused: %2").arg(who.uid).arg(verdict.error));
        co_return failure(verdict.error);
    }

    const auto geoDirField = request.find("geoDir");
    const QString geoDir = geoDirField != request.end() && geoDirField->is_string()
                               ? QString::fromStdString(geoDirField->get<std::string>())
                               : QString();
    // An empty or relative geoDir is refused; the files are read through readFilesAsPeer with the
    // peer's uid and gid and geoReadLimit.
    if (!geoDir.startsWith(QLatin1Char('/')))
        co_return failure(QStringLiteral("Папка геоданных должна быть задана полным путём"));
    const QStringList names = {QStringLiteral("geoip.dat"), QStringLiteral("geosite.dat")};
    QStringList paths;
    for (const QString& name : names)
        paths.append(geoDir + QLatin1Char('/') + name);
    const std::vector<PeerFile> read =
        co_await readFilesAsPeer(paths, who.uid, who.gid, settings_.geoReadLimit);
    if (!self)
        co_return failure(QStringLiteral("Служба завершается"));
    QList<QPair<QString, QByteArray>> geoFiles;
    // read is indexed in step with names. A read error fails the start, while a missing file is
    // skipped, so the folder may lack either geo file.
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (!read[i].error.isEmpty())
            co_return failure(
                QStringLiteral("Файл %1 не прочитан: %2").arg(names[i], read[i].error));
        if (!read[i].missing)
            geoFiles.append({names[i], read[i].content});
    }

    if (const QString problem = coreExecutableProblem(settings_.corePath); !problem.isEmpty())
        co_return failure(problem);
    // The core receives the config as accepted by guardCoreConfig, not the client's text.
    const QByteArray configText = QByteArray::fromStdString(
        verdict.accepted->config.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (const QString problem = prepareCoreFolder(configText, geoFiles); !problem.isEmpty())
        co_return failure(problem);

    // Host routes are added before the core is launched, and they are removed again if the launch
    // fails.
    co_await addRoutes(verdict.accepted->routedIps);
    if (!self)
        co_return failure(QStringLiteral("Служба завершается"));

    // core_ and owner_ are set before start is awaited, so onCoreLines and onCoreExited accept
    // this core's signals from the outset.
    auto* core = new CoreProcess(this);
    connect(core, &CoreProcess::lines, this, &HelperDaemon::onCoreLines);
    connect(core, &CoreProcess::exited, this, &HelperDaemon::onCoreExited);
    core_ = core;
    owner_ = who.uid;
    lastLines_.clear();
    startedSent_ = false;
    metricsPort_ = verdict.accepted->metricsPort;

    CoreLaunch launch;
    launch.program = settings_.corePath;
    launch.arguments = {QStringLiteral("run"), QStringLiteral("-c"),
                        QDir(coreDir()).filePath(QStringLiteral("config.json"))};
    launch.workingDirectory = coreDir();
    launch.environment = settings_.coreEnvironment;
    launch.environment.insert(QStringLiteral("XRAY_LOCATION_ASSET"),
                              QDir(coreDir()).filePath(QStringLiteral("geo")));
    launch.uid = settings_.coreUid;
    launch.gid = settings_.coreGid;
    const QString error = co_await core->start(launch);
    if (!self)
        co_return failure(QStringLiteral("Служба завершается"));
    // core_ is cleared only if it still points at this core; the routes and the folder are undone
    // either way.
    if (!error.isEmpty()) {
        if (core_ == core) {
            core_ = nullptr;
            owner_.reset();
        }
        core->deleteLater();
        co_await removeRoutes();
        removeCoreFolder();
        co_return failure(QStringLiteral("Не удалось запустить ядро: %1").arg(error));
    }
    // Recorded so that a helper started after a crash of this one can end it.
    if (core->running()) {
        // The record reads "pid starttime"; the start time lets killRecordedCore tell a recycled
        // pid apart. A failed write is only logged.
        try {
            writeFileAtomically(coreRecordFile(),
                                QStringLiteral("%1 %2\n")
                                    .arg(core->pid())
                                    .arg(processStartTime(core->pid()))
                                    .toUtf8(),
                                QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        } catch (const std::exception& problem) {
            note(QStringLiteral("cannot record the core: %1").arg(problem.what()));
        }
    }
    note(QStringLiteral("core started for uid %1 (pid %2)").arg(who.uid).arg(core->pid()));
    co_return success();
}

QString HelperDaemon::prepareCoreFolder(const QByteArray& config,
                                        const QList<QPair<QString, QByteArray>>& files) {
    // Made afresh by root for every start (nothing the core's user left there is trusted),
    // then handed to the core's user.
    removeCoreFolder();
    const QByteArray folder = QFile::encodeName(coreDir());
    const QByteArray geo = QFile::encodeName(QDir(coreDir()).filePath(QStringLiteral("geo")));
    const uid_t uid = settings_.coreUid;
    const gid_t gid = settings_.coreGid;
    // Both folders are made with mode 0700 by mkdir, which fails if anything already exists at the
    // path. Ownership passes to the core's user last, after every file is in, and lchown does not
    // follow a symlink.
    bool ok =
        ::mkdir(folder.constData(), 0700) == 0 && ::mkdir(geo.constData(), 0700) == 0 &&
        writeOwnedFile(QDir(coreDir()).filePath(QStringLiteral("config.json")), config, uid, gid);
    for (const auto& [name, content] : files)
        ok = ok &&
             writeOwnedFile(QFile::decodeName(geo) + QLatin1Char('/') + name, content, uid, gid);
    ok = ok && ::lchown(geo.constData(), uid, gid) == 0 &&
         ::lchown(folder.constData(), uid, gid) == 0;
    if (!ok) {
        removeCoreFolder();
        return QStringLiteral("Не удалось подготовить папку ядра %1").arg(coreDir());
    }
    return {};
}

void HelperDaemon::removeCoreFolder() {
    QDir(coreDir()).removeRecursively();
}

void HelperDaemon::onCoreLines(const QStringList& lines) {
    if (sender() != core_)
        return; // a core being stopped is no longer reported on
    // lastLines_ keeps only the newest kMaxLastLines; with a limit of 100, 98 held and 5 arriving,
    // the oldest 3 are dropped.
    lastLines_.append(lines);
    if (lastLines_.size() > kMaxLastLines)
        lastLines_.remove(0, lastLines_.size() - kMaxLastLines);
    Json output;
    output["event"] = "output";
    output["lines"] = stringArray(lines);
    sendEvent(output, owner_);
    // started is sent at most once per core, for the first batch holding any line that contains
    // "started".
    if (!startedSent_ && std::any_of(lines.begin(), lines.end(), [](const QString& line) {
            return line.contains(QLatin1String("started"));
        })) {
        startedSent_ = true;
        Json started;
        started["event"] = "started";
        sendEvent(started, owner_);
        // The leak policy's DNS steps follow the new adapter (queued behind protect/unprotect).
        static_cast<void>(queue_.run([this] { return leak_.coreStarted(); }));
    }
}

void HelperDaemon::onCoreExited(int exitCode) {
    auto* core = qobject_cast<CoreProcess*>(sender());
    if (!core || core != core_)
        return; // stopped on request: no event
    // The owner is captured for the queued cleanup, which sends the exited event to that uid.
    core_ = nullptr;
    core->deleteLater();
    const uid_t owner = owner_.value_or(0);
    note(QStringLiteral("core of uid %1 ended by itself with code %2").arg(owner).arg(exitCode));
    // Through the queue, so a start that follows waits for the routes to go.
    static_cast<void>(queue_.run(
        [this, exitCode, lines = lastLines_, owner] { return afterExit(exitCode, lines, owner); }));
}

QCoro::Task<> HelperDaemon::afterExit(int exitCode, QStringList lines, uid_t owner) {
    co_await removeRoutes();
    QFile::remove(coreRecordFile());
    removeCoreFolder();
    // A start that ran in the queue ahead of this cleanup may have set a new core and owner; those
    // are left as they are.
    if (!core_)
        owner_.reset();
    Json exited;
    exited["event"] = "exited";
    exited["exitCode"] = exitCode;
    exited["lines"] = stringArray(lines);
    sendEvent(exited, owner);
}

// core_ is cleared before stop is awaited, so onCoreExited ignores this core's exit and no event
// is sent. Routes, record and folder are removed whether or not a core ran.
QCoro::Task<> HelperDaemon::stopCore() {
    if (CoreProcess* core = std::exchange(core_, nullptr)) {
        QPointer<CoreProcess> guard = core;
        co_await core->stop(settings_.stopWait);
        if (guard)
            guard->deleteLater();
        note(QStringLiteral("core of uid %1 stopped").arg(owner_.value_or(0)));
    }
    owner_.reset();
    co_await removeRoutes();
    QFile::remove(coreRecordFile());
    removeCoreFolder();
}

// Moves the host routes to a changed default gateway; nothing is done when no routes were added,
// or when the gateway is unknown or unchanged. A route that cannot be re-added is dropped from
// addedRoutes_ and from the record.
QCoro::Task<Json> HelperDaemon::reroute(PeerIdentity) {
    if (addedRoutes_.isEmpty())
        co_return success();
    const std::optional<QString> gateway = co_await routes_.defaultGateway();
    if (!gateway || *gateway == routesGateway_)
        co_return success();
    const QStringList routes = std::exchange(addedRoutes_, {});
    for (const QString& ip : routes) {
        co_await routes_.deleteHostRoute(ip);
        if (co_await routes_.addHostRoute(ip, *gateway))
            addedRoutes_.append(ip);
    }
    routesGateway_ = *gateway;
    recordRoutes();
    co_return success();
}

// routesGateway_ is the gateway at the time of adding. The record is rewritten after each route,
// so a crash part-way still leaves every added route listed.
QCoro::Task<> HelperDaemon::addRoutes(QStringList ips) {
    if (ips.isEmpty())
        co_return;
    const std::optional<QString> gateway = co_await routes_.defaultGateway();
    if (!gateway) {
        note(QStringLiteral("no default gateway: the servers get no host routes"));
        co_return;
    }
    routesGateway_ = *gateway;
    for (const QString& ip : ips) {
        // A route that exists already (perhaps the administrator's) is not ours to delete.
        if (!co_await routes_.addHostRoute(ip, *gateway))
            continue;
        addedRoutes_.append(ip);
        recordRoutes();
    }
}

// The list is taken out of addedRoutes_ before any await; the record is rewritten only if
// something was removed.
QCoro::Task<> HelperDaemon::removeRoutes() {
    const QStringList routes = std::exchange(addedRoutes_, {});
    for (const QString& ip : routes)
        co_await routes_.deleteHostRoute(ip);
    if (!routes.isEmpty())
        recordRoutes();
}

void HelperDaemon::recordRoutes() {
    if (!recordHostRoutes(routesRecordFile(), addedRoutes_))
        note(QStringLiteral("cannot record the host routes in %1").arg(routesRecordFile()));
}

// Deletes the routes an earlier run recorded, acting only on IPv4 lines that are not loopback,
// then removes the record.
QCoro::Task<> HelperDaemon::removeRecordedRoutes() {
    QFile record(routesRecordFile());
    if (!record.open(QIODevice::ReadOnly))
        co_return;
    const QByteArray content = record.read(kMaxRecordBytes);
    record.close();
    for (const QByteArray& line : content.split('\n')) {
        const QString address = QString::fromLatin1(line.trimmed());
        if (isIPv4Address(address) && !isLoopbackIPv4(address))
            co_await routes_.deleteHostRoute(address);
    }
    QFile::remove(routesRecordFile());
}

// Run to undo what an earlier helper left. The recorded core is killed only if its pid still
// matches the start time and the core uid, and then the recorded routes, the core folder and the
// leftover firewall state are dealt with.
QCoro::Task<> HelperDaemon::sweepLeftovers() {
    QFile record(coreRecordFile());
    if (record.open(QIODevice::ReadOnly)) {
        // A record not of the form "pid starttime" is removed without killing anything.
        const QList<QByteArray> fields = record.read(256).trimmed().split(' ');
        record.close();
        if (fields.size() == 2 && killRecordedCore(static_cast<pid_t>(fields[0].toInt()),
                                                   fields[1].toULongLong(), settings_.coreUid))
            note(QStringLiteral("ended the core left by an earlier run (pid %1)")
                     .arg(QString::fromLatin1(fields[0])));
        QFile::remove(coreRecordFile());
    }
    co_await removeRecordedRoutes();
    removeCoreFolder();
    co_await leak_.removeLeftovers();
    // A policy rebuilt from the saved intent keeps its owner.
    std::optional<uid_t> leakOwner;
    // The owner file is read only when removeLeftovers left the policy on; otherwise setLeakOwner
    // with no value deletes it.
    if (QFile record(leakOwnerFile()); leak_.isOn() && record.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const uint uid = record.read(32).trimmed().toUInt(&ok);
        if (ok)
            leakOwner = static_cast<uid_t>(uid);
    }
    setLeakOwner(leakOwner);
}

// Closes the server so no new clients arrive, then stops the core through the queue after any
// running operation, lifts protection and aborts the remaining peers. values() yields a separate
// list, so aborting a peer cannot disturb the loop.
QCoro::Task<> HelperDaemon::shutdown() {
    if (server_)
        server_->close();
    QFile::remove(settings_.socketPath);
    co_await queue_.run([this]() -> QCoro::Task<> { return stopCore(); });
    if (leak_.isOn())
        co_await leak_.unprotect();
    setLeakOwner(std::nullopt);
    for (HelperPeer* peer : peers_.values())
        peer->socket->abort();
}
