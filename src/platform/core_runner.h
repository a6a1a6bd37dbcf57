#pragma once

#include "core/core_event.h"
#include "core/serial_queue.h"
#include "platform/host_routes.h"

#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <utility>

class QNetworkAccessManager;
class QProcess;

// A failure to run the core that the user can act on, in Russian: the screen shows it (no core
// installed, the helper service refused or is missing).
class CoreRunnerError : public std::runtime_error {
public:
    explicit CoreRunnerError(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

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

// The configuration as the core gets it: the caller's keys, then statistics, their policy and
// the local metrics endpoint on `metricsPort`.
nlohmann::ordered_json withStatistics(nlohmann::ordered_json config, quint16 metricsPort);

// The counters of the core's metrics endpoint on 127.0.0.1:`port`, or none on any failure.
QCoro::Task<std::optional<ProxyTraffic>> readCoreTraffic(QNetworkAccessManager* network,
                                                         quint16 port, CoreRunnerLimits limits);

// "core.log": opened (emptied first when over the limit) with a header line for each core,
// one output line at a time, kept under the limit while the core runs (the newer half stays,
// starting at a whole line).
class CoreLog {
public:
    void open(const QString& path, qint64 sizeLimit, const QString& headerWords);
    void append(const QString& line);
    void close() { file_.close(); }
    bool isOpen() const { return file_.isOpen(); }

private:
    void keepUnderLimit();

    QFile file_;
    qint64 size_ = 0;
    qint64 sizeLimit_ = 0;
};

// Appends `line` to the kept output lines, dropping the oldest past `maxLines`.
void keepLastLine(QStringList& lines, const QString& line, int maxLines);

// What the controller and start-up use of the one core that carries the VPN. Two ways to run
// it: XrayCoreRunner (the core as this program's child) and HelperCoreRunner (the core run by
// the privileged helper service). Events are always queued, after the emitting code returned.
class CoreRunner : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Stops any previous core, then starts one with `config` plus the statistics and metrics
    // keys. Returns once the process runs (not when it reports start).
    virtual QCoro::Task<> start(nlohmann::ordered_json config, QStringList serverIps) = 0;
    // Ends the core (a CoreExited is not reported for it) and deletes its host routes.
    virtual QCoro::Task<> stop() = 0;
    // (down, up) from the core's counters, or none (no core, unreachable, malformed).
    virtual QCoro::Task<std::optional<ProxyTraffic>> traffic() = 0;
    // The current core's most recent output lines, at most 200, oldest first.
    virtual QStringList lastLines() const = 0;
    // Deals with cores left by an earlier run. Called once at application start.
    virtual QCoro::Task<> killLeftovers() = 0;
    // Deletes host routes an earlier run left. Called once at start, after killLeftovers().
    virtual QCoro::Task<> removeLeftoverRoutes() = 0;
    // Moves the current core's host routes to the gateway of now (the network changed).
    // Queued like start() and stop().
    virtual QCoro::Task<> rerouteServers() = 0;
    // One request to `url` through the current core's check inbound: true only when an answer
    // came within `limit`.
    virtual QCoro::Task<bool> checkTunnel(QUrl url, std::chrono::milliseconds limit) = 0;
    // A core is running (started or adopted, not yet stopped or exited).
    virtual bool isRunning() const = 0;
    // The core executable (the latency tester runs its own test cores from it).
    virtual QString coreExecutable() const = 0;
    virtual QString logFile() const = 0;
    // The folder of geoip.dat and geosite.dat.
    virtual QString geoDir() const = 0;

Q_SIGNALS:
    void coreEvent(const CoreEvent& event);
};

// Owns the one core process that carries the VPN: writes its configuration, pins host routes
// for the servers to the real gateway, starts the core, copies its output into "core.log",
// reports CoreStarted/CoreExited (always queued, after the emitting code has returned) and
// reads the traffic counters. start() and stop() run strictly one after another.
class XrayCoreRunner : public CoreRunner {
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
    QCoro::Task<> start(nlohmann::ordered_json config, QStringList serverIps) override;
    // Ends the core (a CoreExited is not reported for it) and deletes its host routes.
    QCoro::Task<> stop() override;
    QCoro::Task<std::optional<ProxyTraffic>> traffic() override;
    QStringList lastLines() const override { return lastLines_; }
    QCoro::Task<> rerouteServers() override;
    QCoro::Task<bool> checkTunnel(QUrl url, std::chrono::milliseconds limit) override;
    // Ends core processes left by an earlier run. Called once at application start.
    QCoro::Task<> killLeftovers() override;
    // Deletes the host routes that an earlier run recorded in the run folder and did not
    // delete (it was killed or crashed while connected), then the record. Called once at
    // application start, right after killLeftovers(). Queued like start() and stop(); a
    // record that belongs to this runner's own routes is left alone.
    QCoro::Task<> removeLeftoverRoutes() override;

    QString coreExecutable() const override;
    QString configFile() const;
    QString logFile() const override;
    QString geoDir() const override;
    // The record of the host routes added and not yet deleted, one address a line. It exists
    // while routes are added, so a run that dies leaves it for removeLeftoverRoutes().
    QString routesRecordFile() const;
    std::optional<quint16> metricsPort() const { return metricsPort_; }
    // The loopback HTTP inbound added to every configuration for the tunnel check.
    std::optional<quint16> checkPort() const { return checkPort_; }
    QStringList addedRoutes() const { return addedRoutes_; }
    // A core process is running (started, not yet stopped or exited).
    bool isRunning() const override { return current_ != nullptr; }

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
