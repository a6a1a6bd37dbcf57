#pragma once

#include "platform/core_runner.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

class QLocalSocket;

// The privileged helper service (lumivor-helper) runs the core for every user of a Linux
// machine: the program talks to it over a local socket, one JSON object a line both ways.

// Where the helper listens: /run/lumivor/helper.sock, or $QVPN_HELPER_SOCKET in builds that
// take the QVPN_* overrides (tests).
QString helperSocketPath();
// The helper is installed and listening (its socket exists).
bool helperSocketPresent(const QString& socketPath);

// A refusal or failure of the helper; the message is Russian text for the user.
class HelperError : public CoreRunnerError {
public:
    using CoreRunnerError::CoreRunnerError;
};

// The helper answered ok=false: it did what it says it did (for a start: started nothing).
class HelperRefusal : public HelperError {
public:
    using HelperError::HelperError;
};

// Where an administrator puts the core when helper.conf names none: outside the package's
// folders, so the package never owns (or leaves behind) a program that runs with rights.
inline constexpr const char* kDefaultHelperCore = "/usr/local/lib/lumivor/lumivor-core";
inline constexpr const char* kHelperConfigFile = "/etc/lumivor/helper.conf";

// The core the helper runs: the `core=` line of its settings file (key=value lines, # for
// comments), else kDefaultHelperCore. The program runs its latency tests with the same core.
QString helperCoreExecutable(const QString& configFile = QString::fromLatin1(kHelperConfigFile));

// One connection to the helper. Each request gets its own id and its reply is awaited with a
// time limit; events (lines without an id) come as eventArrived(). When the connection drops, every
// pending request fails with HelperError and lost() is emitted once.
class HelperConnection : public QObject {
    Q_OBJECT
public:
    // A line from the helper longer than this ends the connection.
    static constexpr qsizetype kMaxLineBytes = 8 * 1024 * 1024;

    explicit HelperConnection(QString socketPath, QObject* parent = nullptr);
    ~HelperConnection() override;

    // Connects; throws HelperError when the helper is not there within `limit`.
    QCoro::Task<> open(std::chrono::milliseconds limit);
    // Sends `body` (its "id" is set here) and returns the reply. Throws HelperRefusal with the
    // helper's own text for ok=false, HelperError for a time-out or a lost connection.
    QCoro::Task<nlohmann::json> request(nlohmann::ordered_json body,
                                        std::chrono::milliseconds limit);
    bool isOpen() const;

Q_SIGNALS:
    void eventArrived(const nlohmann::json& event);
    void lost();

private:
    class PendingReply;

    void onReadable();
    void onLine(const QByteArray& line);
    void drop();

    QString socketPath_;
    QLocalSocket* socket_ = nullptr;
    QByteArray buffer_;
    qint64 nextId_ = 1;
    QHash<qint64, QPointer<PendingReply>> pending_;
    bool lost_ = false;
};

// Texts shown for a helper that cannot be reached or does not answer.
namespace helpertext {
QString unreachable(const QString& detail);
QString noAnswer();
QString connectionLost();
QString refusedWithoutReason();
} // namespace helpertext

// For the command line when no program runs: asks the helper to stop this user's tunnel.
// Returns none when it was stopped (or none ran), else the text to show. Blocks at most
// about `limit`.
std::optional<QString> stopTunnelThroughHelper(const QString& socketPath,
                                               std::chrono::milliseconds limit);
