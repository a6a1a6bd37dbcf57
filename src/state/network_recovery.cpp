#include "state/network_recovery.h"

#include <QPointer>
#include <utility>

namespace {

// Runs a recovery step without waiting for it; a failure is logged instead of lost.
QCoro::Task<> logFailure(QCoro::Task<> task, AppLog* log) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        log->error(QStringLiteral("Восстановление сети: ") + QString::fromUtf8(e.what()));
    }
}

void detach(QCoro::Task<> task, AppLog& log) {
    auto detached = logFailure(std::move(task), &log);
    Q_UNUSED(detached);
}

QString seconds(std::chrono::milliseconds limit) {
    return QString::number(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

} // namespace

NetworkRecovery::NetworkRecovery(UnderlayWatcher& watcher, Timers& timers, AppLog& log,
                                 NetworkRecoveryHooks hooks, QObject* parent)
    : QObject(parent), watcher_(watcher), timers_(timers), log_(log), hooks_(std::move(hooks)) {}

NetworkRecovery::~NetworkRecovery() {
    _cancel(settleTimer_);
    _cancel(checkTimer_);
}

void NetworkRecovery::_cancel(std::optional<Timers::Id>& timer) {
    if (timer) {
        timers_.cancel(*timer);
        timer.reset();
    }
}

void NetworkRecovery::start() {
    last_ = watcher_.current();
    offline_ = !last_;
    log_.info(QStringLiteral("Сеть: ") + describeUnderlay(last_));
    connect(&watcher_, &UnderlayWatcher::networkEvent, this, [this] { onEvent(false); });
    connect(&watcher_, &UnderlayWatcher::resumed, this, [this] { onEvent(true); });
}

std::optional<QString> NetworkRecovery::outboundInterfaceForConfig() {
    configuredInterface_.reset();
    if (watcher_.pinsOutboundInterface() && last_ && !last_->interfaceName.isEmpty())
        configuredInterface_ = last_->interfaceName;
    return configuredInterface_;
}

// A burst of events (an interface coming up brings links, addresses and routes one after the
// other) is looked at once, when it has been quiet for settleDelay.
void NetworkRecovery::onEvent(bool resume) {
    if (resume)
        resumePending_ = true;
    if (settleTimer_) {
        if (postponements_ >= maxPostponements)
            return;
        ++postponements_;
        _cancel(settleTimer_);
    }
    settleTimer_ = timers_.singleShot(settleDelay, [this] {
        settleTimer_.reset();
        postponements_ = 0;
        detach(_settle(), log_);
    });
}

QCoro::Task<> NetworkRecovery::_settle() {
    QPointer<NetworkRecovery> self(this);
    const bool resumed = std::exchange(resumePending_, false);
    const std::optional<UnderlayFingerprint> now = watcher_.current();
    if (now == last_) {
        if (!resumed || offline_)
            co_return;
        log_.info(QStringLiteral("Выход из сна: проверка туннеля"));
        if (!hooks_.tunnelWanted())
            co_return;
        // Without a core, networkUsable brings one up, and its start is the proof.
        const bool running = hooks_.coreRunning();
        hooks_.networkUsable();
        if (running)
            co_await _check(true);
        co_return;
    }
    log_.info(describeUnderlayChange(last_, now));
    last_ = now;
    if (!now) {
        offline_ = true;
        if (hooks_.tunnelWanted())
            hooks_.networkLost();
        co_return;
    }
    offline_ = false;
    if (!hooks_.tunnelWanted())
        co_return;
    const bool running = hooks_.coreRunning();
    if (running) {
        co_await hooks_.reroute();
        if (!self || last_ != now || !hooks_.tunnelWanted())
            co_return; // a newer change or the user's "off" took over
    }
    hooks_.networkUsable();
    if (!running)
        co_return; // a new attempt is under way
    // Where the core names the interface, its configuration is stale with a new name.
    if (configuredInterface_ && hooks_.coreRunning() &&
        *configuredInterface_ != now->interfaceName) {
        log_.info(QStringLiteral("Интерфейс сети сменился: перезапуск ядра"));
        _restart();
        co_return;
    }
    co_await _check(true);
}

void NetworkRecovery::_restart() {
    restartPending_ = true;
    hooks_.restartCore();
}

QCoro::Task<> NetworkRecovery::_check(bool mayRestart) {
    // One check at a time per core; while a restart is under way its own check follows.
    if (checkingEpoch_ == epoch_ || (mayRestart && restartPending_) || offline_ ||
        !hooks_.tunnelWanted() || !hooks_.coreRunning())
        co_return;
    QPointer<NetworkRecovery> self(this);
    const int epoch = epoch_;
    checkingEpoch_ = epoch;
    bool answered = false;
    try {
        answered = co_await hooks_.check();
    } catch (const std::exception& e) {
        if (self)
            log_.warn(QStringLiteral("Проверка туннеля не удалась: ") +
                      QString::fromUtf8(e.what()));
    }
    if (!self)
        co_return;
    if (checkingEpoch_ == epoch)
        checkingEpoch_.reset();
    // The answer is about a core that has gone, or a tunnel no longer wanted.
    if (epoch != epoch_ || offline_ || !hooks_.tunnelWanted() || !hooks_.coreRunning())
        co_return;
    if (answered) {
        hooks_.tunnelAnswered();
        co_return;
    }
    if (mayRestart) {
        log_.warn(QStringLiteral("Проверка туннеля: нет ответа за ") + seconds(checkLimit) +
                  QStringLiteral(" с, перезапуск ядра"));
        _restart();
    } else {
        log_.warn(QStringLiteral("Проверка туннеля: нет ответа за ") + seconds(checkLimit) +
                  QStringLiteral(" с и после перезапуска"));
        hooks_.tunnelSilent();
    }
}

void NetworkRecovery::tunnelUp() {
    ++epoch_;
    _cancel(checkTimer_);
    checkTimer_ = timers_.periodic(checkInterval, [this] { detach(_check(true), log_); });
    if (std::exchange(restartPending_, false))
        detach(_check(false), log_);
}

void NetworkRecovery::tunnelDown() {
    ++epoch_;
    restartPending_ = false;
    _cancel(checkTimer_);
}
