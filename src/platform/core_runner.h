#pragma once

#include "core/core_event.h"
#include "core/serial_queue.h"
#include "platform/host_routes.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

class QNetworkAccessManager;
class QProcess;

// Bytes received (down) and sent (up) through the server outbounds since the core started.
struct ProxyTraffic {
    qint64 down = 0;
    qint64 up = 0;
    bool operator==(const ProxyTraffic&) const = default;
};

// The core's metrics answer: sums "stats" -> "outbound" -> ("proxy" | "proxy-*") ->
// "downlink"/"uplink"; none when the body is not JSON or the shape is not there.
std::optional<ProxyTraffic> parseProxyTraffic(const QByteArray& body);

// Time limits of the runner; tests shorten them.
struct CoreRunnerLimits {
    std::chrono::milliseconds stopWait{5000};
    std::chrono::milliseconds trafficConnect{2000};
    std::chrono::milliseconds trafficResponse{2000};
    // core.log is kept under this size, at each start and while the core runs.
    qint64 logSizeLimit = 1048576;
};

// Owns the one core process that carries the VPN: writes its configuration, pins host routes
// for the servers to the real gateway, starts the core, copies its output into "core.log",
// reports CoreStarted/CoreExited (always queued, after the emitting code has returned) and
// reads the traffic counters. start() and stop() run strictly one after another.
class XrayCoreRunner : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 200;
    static constexpr qint64 kLogSizeLimit = 1048576;
    // A counters answer larger than this gives no counters.
    static constexpr qint64 kMaxMetricsAnswerBytes = 1048576;

    using Limits = CoreRunnerLimits;
    using LeftoverKiller = std::function<QCoro::Task<>()>;

    // No side effects: nothing is created or started until start(). `killer` ends cores left
    // by an earlier run (the operating system's way when empty).
    XrayCoreRunner(QString coreDir, QString runDir, HostRoutes& routes,
                   QNetworkAccessManager& network, Limits limits = {}, LeftoverKiller killer = {},
                   QObject* parent = nullptr);
    ~XrayCoreRunner() override;

    // Stops any previous core, then starts one with `config` plus the statistics and metrics
    // keys. Returns once the process runs (not when it reports start). Fails when the
    // configuration cannot be written or the executable cannot be started.
    virtual QCoro::Task<> start(nlohmann::ordered_json config, QStringList serverIps);
    // Ends the core (a CoreExited is not reported for it) and deletes its host routes.
    virtual QCoro::Task<> stop();
    // (down, up) from the core's counters, or none (no core, unreachable, malformed).
    virtual QCoro::Task<std::optional<ProxyTraffic>> traffic();
    // The current core's most recent output lines, at most 200, oldest first.
    virtual QStringList lastLines() const { return lastLines_; }
    // Moves the current core's host routes to the gateway of now (the network changed).
    // Queued like start() and stop().
    virtual QCoro::Task<> rerouteServers();
    // One request to `url` through the current core's check inbound (checkPort()): true only
    // when an answer came within `limit`.
    virtual QCoro::Task<bool> checkTunnel(QUrl url, std::chrono::milliseconds limit);
    // Ends core processes left by an earlier run. Called once at application start.
    virtual QCoro::Task<> killLeftovers();
    // Deletes the host routes that an earlier run recorded in the run folder and did not
    // delete (it was killed or crashed while connected), then the record. Called once at
    // application start, right after killLeftovers(). Queued like start() and stop(); a
    // record that belongs to this runner's own routes is left alone.
    virtual QCoro::Task<> removeLeftoverRoutes();

    QString coreExecutable() const;
    QString configFile() const;
    QString logFile() const;
    QString geoDir() const;
    // The record of the host routes added and not yet deleted, one address a line. It exists
    // while routes are added, so a run that dies leaves it for removeLeftoverRoutes().
    QString routesRecordFile() const;
    std::optional<quint16> metricsPort() const { return metricsPort_; }
    // The loopback HTTP inbound added to every configuration for the tunnel check.
    std::optional<quint16> checkPort() const { return checkPort_; }
    QStringList addedRoutes() const { return addedRoutes_; }
    // A core process is running (started, not yet stopped or exited).
    virtual bool isRunning() const { return current_ != nullptr; }

Q_SIGNALS:
    void coreEvent(const CoreEvent& event);

private:
    struct CoreRun;

    QCoro::Task<> _start(nlohmann::ordered_json config, QStringList serverIps);
    QCoro::Task<> _stop();
    QCoro::Task<> _addServerRoutes(QStringList ips);
    QCoro::Task<> _removeServerRoutes();
    QCoro::Task<> _rerouteServers();
    QCoro::Task<> _afterExit(CoreExited exited);
    QCoro::Task<> _removeRecordedRoutes();
    void recordRoutes();
    void onLine(CoreRun* run, const QString& line);
    void keepLogUnderLimit(CoreRun* run);
    void drainOutput(CoreRun* run, bool final);
    void onExit(CoreRun* run);
    void emitLater(CoreEvent event);

    QString coreDir_;
    QString runDir_;
    HostRoutes& routes_;
    QNetworkAccessManager& network_;
    Limits limits_;
    LeftoverKiller killer_;
    SerialQueue queue_;
    CoreRun* current_ = nullptr;
    QStringList lastLines_;
    QStringList addedRoutes_;
    std::optional<quint16> metricsPort_;
    std::optional<quint16> checkPort_;
    QStringList serverIps_; // of the current core
    bool stopping_ = false;
};

// Asks a core process to end: SIGTERM on Unix; on Windows, where a console program ignores
// the polite request, it is ended outright.
void askProcessToEnd(QProcess& process);
