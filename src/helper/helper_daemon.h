#pragma once

#include "core/serial_queue.h"

#include <QHash>
#include <QObject>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <sys/types.h>

class CoreProcess;
class HelperPeer;
class HostRoutes;
class LeakProtection;
class QLocalServer;

struct HelperSettings {
    QString socketPath = QStringLiteral("/run/lumivor/helper.sock");
    QString runDir = QStringLiteral("/run/lumivor");
    QString corePath;
    uid_t coreUid = 0;
    gid_t coreGid = 0;
    QProcessEnvironment coreEnvironment = QProcessEnvironment::systemEnvironment();
    qint64 maxRequestBytes = 8LL * 1024 * 1024;
    std::chrono::milliseconds partialRequestLimit{10000};
    std::chrono::milliseconds stopWait{5000};
    std::chrono::milliseconds geoReadLimit{20000};
    // Unread replies and events beyond this close the connection.
    qint64 maxUnsentBytes = 32LL * 1024 * 1024;
    int maxConnectionsPerUser = 32;
};

// Who sent a request, from the socket's peer credentials.
struct PeerIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};

// The privileged side of the Linux client: runs the one VPN core for the local user who
// started it, pins host routes for its servers and answers one JSON object per line on a
// local socket. Requests that change something run strictly one after another.
// (No Q_OBJECT: it has no signals of its own.)
class HelperDaemon : public QObject {
public:
    static constexpr int kProtocolVersion = 1;
    static constexpr int kMaxLastLines = 200;

    HelperDaemon(HelperSettings settings, HostRoutes& routes, LeakProtection& leak,
                 QObject* parent = nullptr);
    ~HelperDaemon() override;

    // Ends a core and deletes host routes recorded by an earlier run; prepares the run folder.
    QCoro::Task<> sweepLeftovers();
    // Starts listening; an error text when the socket cannot be made.
    QString listen();
    // Stops the core, removes the leak policy and the routes, closes the socket.
    QCoro::Task<> shutdown();

    QString routesRecordFile() const;
    QString coreRecordFile() const;
    QString leakOwnerFile() const;
    bool mayProtect(uid_t uid) const;
    void setLeakOwner(std::optional<uid_t> uid);
    QString coreDir() const;

    static QString refusalText() {
        return QStringLiteral("VPN уже используется другим пользователем системы");
    }

private:
    using Json = nlohmann::ordered_json;

    void onNewConnection();
    void onLine(HelperPeer* peer, const QByteArray& line);
    void send(HelperPeer* peer, const Json& message);
    void sendEvent(const Json& event, std::optional<uid_t> owner);
    Json statusFields(const PeerIdentity& who) const;
    bool mayControl(uid_t uid) const;

    QCoro::Task<> handleQueued(HelperPeer* peer, Json id, Json request);
    QCoro::Task<Json> perform(PeerIdentity who, Json request);
    QCoro::Task<Json> startCore(PeerIdentity who, Json request);
    QCoro::Task<Json> reroute(PeerIdentity who);
    QCoro::Task<> stopCore();
    QCoro::Task<> afterExit(int exitCode, QStringList lines, uid_t owner);
    QCoro::Task<> addRoutes(QStringList ips);
    QCoro::Task<> removeRoutes();
    QCoro::Task<> removeRecordedRoutes();
    void recordRoutes();
    void onCoreLines(const QStringList& lines);
    void onCoreExited(int exitCode);
    QString prepareCoreFolder(const QByteArray& config,
                              const QList<QPair<QString, QByteArray>>& files);
    void removeCoreFolder();

    HelperSettings settings_;
    QSet<HelperPeer*> peers_;
    HostRoutes& routes_;
    LeakProtection& leak_;
    QLocalServer* server_ = nullptr;
    SerialQueue queue_;
    CoreProcess* core_ = nullptr;
    std::optional<uid_t> owner_;
    // Whose leak policy holds: it outlives the core (crashes, the back-off), so it has an owner
    // of its own, kept in the run folder for a helper that starts after this one was killed.
    std::optional<uid_t> leakOwner_;
    QStringList lastLines_;
    bool startedSent_ = false;
    quint16 metricsPort_ = 0;
    QStringList addedRoutes_;
    QString routesGateway_;
};
