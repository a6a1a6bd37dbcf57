#pragma once

#include "platform/core_runner.h"
#include "platform/helper_client.h"

#include <QPointer>
#include <memory>

// Time limits of the talk with the helper; tests shorten them.
struct HelperRunnerLimits {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds hello{5000};
    // The helper copies the geo files, adds the host routes and starts the core.
    std::chrono::milliseconds start{30000};
    // The helper waits up to 5 s for the core to end, then kills it.
    std::chrono::milliseconds stop{10000};
    CoreRunnerLimits core;
};

// The core run by the privileged helper service: the configuration goes to the helper, which
// checks it, adds the host routes and runs the core as its own system user. The helper's
// events become CoreStarted/CoreExited and the output goes into "core.log" here, as with a
// local core. A tunnel of this user that is already running (the program had ended without
// stopping it) is adopted at start-up instead of being killed. A helper that goes away ends
// the core for this program: CoreExited, never a hang.
class HelperCoreRunner : public CoreRunner {
    Q_OBJECT
public:
    using Limits = HelperRunnerLimits;
    static constexpr int kMaxLines = XrayCoreRunner::kMaxLines;

    // `runDir` is this user's run folder (core.log, and the geo files the helper reads with
    // this user's rights); `coreExecutable` the core that the latency tester runs itself.
    HelperCoreRunner(QString socketPath, QString runDir, QString coreExecutable,
                     QNetworkAccessManager& network, Limits limits = {}, QObject* parent = nullptr);
    ~HelperCoreRunner() override;

    QCoro::Task<> start(nlohmann::ordered_json config, QStringList serverIps) override;
    QCoro::Task<> stop() override;
    QCoro::Task<std::optional<ProxyTraffic>> traffic() override;
    QStringList lastLines() const override { return lastLines_; }
    // The helper moves the recorded host routes to the gateway of now.
    QCoro::Task<> rerouteServers() override;
    QCoro::Task<bool> checkTunnel(QUrl url, std::chrono::milliseconds limit) override;
    // Asks the helper whether this user's tunnel still runs, and adopts it when it does.
    QCoro::Task<> killLeftovers() override;
    // The helper sweeps the routes it recorded itself when it starts: nothing to do here.
    QCoro::Task<> removeLeftoverRoutes() override;
    bool isRunning() const override { return state_ != State::idle; }
    QString coreExecutable() const override { return coreExecutable_; }
    QString logFile() const override;
    QString geoDir() const override;
    std::optional<quint16> metricsPort() const { return metricsPort_; }

private:
    enum class State { idle, starting, running };

    QCoro::Task<> queued(std::function<QCoro::Task<>()> job);
    QCoro::Task<> _start(nlohmann::ordered_json config, QStringList serverIps);
    QCoro::Task<> _stop();
    QCoro::Task<> _adopt();
    QCoro::Task<> _reroute();
    // The open connection, opened (hello, subscribe) when there is none. Throws HelperError.
    QCoro::Task<HelperConnection*> _connection();
    void onEvent(const nlohmann::json& event);
    void onLost(HelperConnection* connection);
    void onLine(const QString& line);
    void endRun(int exitCode);
    void emitLater(CoreEvent event);

    QString socketPath_;
    QString runDir_;
    QString coreExecutable_;
    QNetworkAccessManager& network_;
    Limits limits_;
    // Shared with the queued calls, so a call still waiting when the runner goes can unwind.
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>();
    QPointer<HelperConnection> connection_;
    nlohmann::json hello_;
    State state_ = State::idle;
    // A core of this user may run in the helper although none is reported here: a start whose
    // answer never came, or a connection lost while the core ran (the helper keeps a tunnel
    // whose owner went). A stop then still goes to the helper.
    bool coreMayRun_ = false;
    CoreLog log_;
    QStringList lastLines_;
    std::optional<quint16> metricsPort_;
    std::optional<quint16> checkPort_;
};
