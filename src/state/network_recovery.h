#pragma once

#include "core/app_log.h"
#include "core/clock.h"
#include "platform/underlay_watcher.h"

#include <QObject>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

// What the recovery needs from the connection it looks after (the controller gives these).
struct NetworkRecoveryHooks {
    // The user wants the tunnel (connecting, connected or waiting for a retry).
    std::function<bool()> tunnelWanted;
    // A core runs for the tunnel, so its check inbound can be asked.
    std::function<bool()> coreRunning;
    // Moves the servers' host routes to the gateway of now.
    std::function<QCoro::Task<>()> reroute;
    // One request through the running core; true only on an answer within checkLimit.
    std::function<QCoro::Task<bool>()> check;
    // The network is gone: show "Нет сети: ждём подключения" and hold the retries.
    std::function<void()> networkLost;
    // A usable network (back, changed, or after sleep): the back-off starts again and, when
    // no core runs, the tunnel is brought up now.
    std::function<void()> networkUsable;
    // The check was answered: the tunnel carries traffic.
    std::function<void()> tunnelAnswered;
    // A new connection attempt, which starts a new core.
    std::function<void()> restartCore;
    // No answer even from the restarted core: the status has to say so.
    std::function<void()> tunnelSilent;
};

// Keeps the tunnel alive across network changes and sleep. The watcher's raw events are
// settled for settleDelay (each new one postpones the look, within a bound), then the
// underlay is read again:
// - unchanged: nothing (after a resume, a check all the same);
// - gone: networkLost, and nothing more until a network returns;
// - changed or back: the host routes move, networkUsable, then the tunnel is checked, or on
//   Windows, where the core is told the interface by name, a new name restarts the core.
// The check is one request through the core; no answer within checkLimit restarts the core,
// once per event: the restarted core is checked again and, still silent, tunnelSilent. The
// same check runs every checkInterval while a core is up. Only answers count as life.
class NetworkRecovery : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds settleDelay{2000};
    static constexpr std::chrono::milliseconds checkLimit{10000};
    static constexpr std::chrono::milliseconds checkInterval{60000};
    // Events keep postponing the look by settleDelay at most this many times.
    static constexpr int maxPostponements = 4;

    NetworkRecovery(UnderlayWatcher& watcher, Timers& timers, AppLog& log,
                    NetworkRecoveryHooks hooks, QObject* parent = nullptr);
    ~NetworkRecovery() override;

    // Reads the underlay once and starts listening to the watcher.
    void start();

    // No usable network as last seen.
    bool offline() const { return offline_; }
    std::optional<UnderlayFingerprint> underlay() const { return last_; }
    // For the next core configuration: the interface its connections to the servers must
    // leave through, where the platform names it (none: "auto"). Remembered, so a later change
    // of that name is known to need a new core.
    std::optional<QString> outboundInterfaceForConfig();

    // The core reported its start: checks every checkInterval from now on, and a check at
    // once when this core replaced one that did not answer.
    void tunnelUp();
    // The tunnel was ended or its core exited: no more checks for it.
    void tunnelDown();

private:
    void onEvent(bool resume);
    QCoro::Task<> _settle();
    QCoro::Task<> _check(bool mayRestart);
    void _restart();
    void _cancel(std::optional<Timers::Id>& timer);

    UnderlayWatcher& watcher_;
    Timers& timers_;
    AppLog& log_;
    NetworkRecoveryHooks hooks_;
    std::optional<UnderlayFingerprint> last_;
    bool offline_ = false;
    bool resumePending_ = false;
    int postponements_ = 0;
    std::optional<Timers::Id> settleTimer_;
    std::optional<Timers::Id> checkTimer_;
    // The core (epoch) whose check is under way.
    std::optional<int> checkingEpoch_;
    // Changes whenever a core comes or goes, so a check's answer is not applied to another.
    int epoch_ = 0;
    // The core was restarted because a check went unanswered; its successor gets one check.
    bool restartPending_ = false;
    std::optional<QString> configuredInterface_;
};
