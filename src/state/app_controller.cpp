#include "state/app_controller.h"

#include "core/access_key.h"
#include "core/app_info.h"
#include "platform/autostart.h"
#include "platform/core_runner.h"
#include "platform/core_unavailable.h"
#include "platform/leak_guard.h"
#include "platform/updater.h"
#include "state/network_recovery.h"

#include <algorithm>
#include <utility>

using namespace std::chrono_literals;

const std::vector<std::chrono::seconds> AppController::retryDelays{5s, 10s, 30s, 60s};

namespace {

QString subscriptionMessage(SubscriptionError error) {
    switch (error) {
    case SubscriptionError::notFound:
        return QStringLiteral("Ключ не найден");
    case SubscriptionError::expired:
        return QStringLiteral("Срок подписки истёк — продлите");
    case SubscriptionError::deviceLimit:
        return QStringLiteral("Достигнут лимит устройств (3)");
    case SubscriptionError::network:
        return QStringLiteral("Нет интернета");
    case SubscriptionError::server:
    case SubscriptionError::noEndpoint:
        return QStringLiteral("Сервер недоступен, попробуйте позже");
    }
    return QStringLiteral("Сервер недоступен, попробуйте позже");
}

QString describe(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

} // namespace

// The autostart errors already name themselves ("Автозапуск: ...").
QString AppController::_autostartMessage(const std::exception& e) {
    const QString prefix = QStringLiteral("Автозапуск: ");
    const QString text = QString::fromUtf8(e.what());
    return text.startsWith(prefix) ? text : prefix + text;
}

AppController::AppController(ControllerDeps deps, QObject* parent)
    : QObject(parent), deps_(std::move(deps)) {
    if (!deps_.resolveEndpoints)
        deps_.resolveEndpoints = [](std::vector<VlessEndpoint> endpoints) {
            return ::resolveEndpoints(std::move(endpoints));
        };
}

AppController::~AppController() {
    for (auto* timer : {&trafficTimer_, &retryTimer_, &refreshTimer_, &renewalTimer_, &expiryTimer_,
                        &updateTimer_, &firstUpdateTimer_, &coreStartTimer_})
        _cancelTimer(*timer);
}

QString AppController::platform() const {
    return QString::fromLatin1(appinfo::kPlatformName);
}

void AppController::_set(AppState next) {
    state_ = std::move(next);
    _notify();
}

void AppController::_cancelTimer(std::optional<Timers::Id>& timer) {
    if (timer) {
        deps_.timers->cancel(*timer);
        timer.reset();
    }
}

namespace {
QCoro::Task<> logFailure(QCoro::Task<> task, AppLog* log, QString what) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        log->error(what + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }
}
} // namespace

void AppController::_detach(QCoro::Task<> task, QString what) {
    // The wrapper runs eagerly and owns the task; it outlives this call on its own.
    auto detached = logFailure(std::move(task), deps_.log, std::move(what));
    Q_UNUSED(detached);
}

// ---------------------------------------------------------------------------------------------
// Start-up, key and subscription

QCoro::Task<> AppController::init() {
    deps_.log->info(QStringLiteral("Запуск: Q-VPN ") + version + " (" + platform() + ")");
    connect(deps_.runner, &CoreRunner::coreEvent, this,
            [this](const CoreEvent& event) { _onCore(event); });
    _startNetworkRecovery();

    const std::optional<QString> autoUpdateText = co_await deps_.autoUpdateStore->read();
    autoUpdate = autoUpdateText.value_or(QString()) != QStringLiteral("0");
    if (deps_.allowLanStore)
        allowLan =
            (co_await deps_.allowLanStore->read()).value_or(QString()) == QStringLiteral("1");

    [](QPointer<AppController> self, Autostart* autostart) -> QCoro::Task<> {
        try {
            const bool enabled = co_await autostart->isEnabled();
            if (self) {
                self->autostartEnabled = enabled;
                self->_notify();
            }
        } catch (const std::exception& e) {
            if (self)
                self->deps_.log->warn(_autostartMessage(e));
        }
    }(QPointer<AppController>(this), deps_.autostart);

    updateTimer_ = deps_.timers->periodic(21600s, [this] {
        if (autoUpdate)
            _detach(checkUpdate(true), QStringLiteral("Проверка обновлений"));
    });
    if (autoUpdate)
        firstUpdateTimer_ = deps_.timers->singleShot(20s, [this] {
            firstUpdateTimer_.reset();
            // Read when it fires: switching auto-update off in the first seconds stops it.
            if (autoUpdate)
                _detach(checkUpdate(true), QStringLiteral("Проверка обновлений"));
        });
    expiryTimer_ = deps_.timers->periodic(
        60s, [this] { _detach(checkExpiry(), QStringLiteral("Проверка срока подписки")); });

    const std::optional<QString> selectedId = co_await deps_.serverStore->read();
    accessKey_ = co_await deps_.keyStore->read();

    // The one-shot mark of an update installed while the tunnel was up: read once, then gone.
    bool resume = false;
    if (deps_.resumeStore) {
        const std::optional<QString> mark = co_await deps_.resumeStore->read();
        if (mark) {
            resume = *mark == QStringLiteral("1");
            try {
                co_await deps_.resumeStore->write(QString());
            } catch (const StoreError& e) {
                // A mark that stays would connect on every start: do not act on it.
                deps_.log->warn(QStringLiteral("Отметка подключения после обновления: ") +
                                e.message());
                resume = false;
            }
        }
    }

    if (!accessKey_) {
        AppState initial;
        initial.status = VpnStatus::noKey;
        initial.selectedId = selectedId;
        _set(initial);
        if (!co_await _beforeFirstRequest())
            co_return;
        _detach(startTrial(), QStringLiteral("Пробный день без входа"));
        co_return;
    }

    const std::optional<QString> storedEmail = co_await deps_.emailStore->read();
    const QString emailText = storedEmail.value_or(QString());
    AppState initial;
    initial.status = VpnStatus::off;
    initial.maskedKey = maskKey(*accessKey_);
    initial.anon = emailText == QStringLiteral("#anon");
    if (!emailText.isEmpty() && !initial.anon)
        initial.email = emailText;
    initial.selectedId = selectedId;
    _set(initial);
    if (deps_.runner->isRunning())
        _adoptRunningCore();
    if (!co_await _beforeFirstRequest())
        co_return;
    co_await refresh();
    if (!state_.email && !state_.anon)
        _detach(_loadMaskedEmail(), QStringLiteral("Почта аккаунта"));
    _startRefreshTimer();
    if (resume && accessKey_ && !wantConnected_ && state_.status == VpnStatus::off) {
        deps_.log->info(QStringLiteral("Подключение после обновления"));
        _detach(toggle(), QStringLiteral("Подключение"));
    }
}

QCoro::Task<bool> AppController::_beforeFirstRequest() {
    if (!deps_.beforeFirstRequest)
        co_return true;
    QPointer<AppController> self(this);
    co_await deps_.beforeFirstRequest();
    co_return !self.isNull();
}

void AppController::_startRefreshTimer() {
    if (refreshTimer_)
        return;
    refreshTimer_ = deps_.timers->periodic(
        3600s, [this] { _detach(refresh(), QStringLiteral("Обновление подписки")); });
}

AppState AppController::_applyInfo(const SubscriptionInfo& info, AppState base) const {
    StatePatch patch;
    if (info.expireAt)
        patch.expireAt = *info.expireAt;
    patch.used = info.used;
    patch.total = info.total;
    patch.trial = info.trial;
    patch.servers = buildServerList(info.endpoints);
    patch.renewSoon = info.expireAt.has_value() && now().secsTo(*info.expireAt) <= 259200;
    return base.copyWith(patch);
}

QCoro::Task<AppController::FetchOutcome> AppController::_fetchSubscription(QString key) {
    FetchOutcome outcome;
    try {
        outcome.info = co_await deps_.fetchSubscription(key);
    } catch (const SubscriptionException& e) {
        outcome.failure = e.error();
    }
    co_return outcome;
}

QCoro::Task<std::optional<QString>> AppController::setKey(QString text, bool anon,
                                                          std::optional<QString> email) {
    return _setKey(std::move(text), anon, std::move(email), false);
}

QCoro::Task<std::optional<QString>>
AppController::_setKey(QString text, bool anon, std::optional<QString> email, bool onlyWithoutKey) {
    const std::optional<QString> parsed = parseAccessKey(text);
    if (!parsed)
        co_return QStringLiteral("Неверный формат ключа");
    const QString key = *parsed;
    const int request = ++keyRequests_;

    const FetchOutcome fetched = co_await _fetchSubscription(key);
    if (fetched.failure && (*fetched.failure != SubscriptionError::expired || !email)) {
        deps_.log->warn(QStringLiteral("Ключ ") + maskKey(key) + QStringLiteral(" не принят: ") +
                        QStringLiteral("SubscriptionError.") +
                        subscriptionErrorName(*fetched.failure));
        co_return subscriptionMessage(*fetched.failure);
    }
    // Writing and applying waits for any key change or logout before it, so the one asked for
    // last is the one that stays.
    const auto apply = [this, request, key, anon, email, onlyWithoutKey, fetched] {
        return _applyKey(request, key, anon, email, onlyWithoutKey, fetched);
    };
    const std::optional<QString> result = co_await keyChanges_.run(apply);
    co_return result;
}

QCoro::Task<std::optional<QString>> AppController::_applyKey(int request, QString key, bool anon,
                                                             std::optional<QString> email,
                                                             bool onlyWithoutKey,
                                                             FetchOutcome fetched) {
    if (appliedKeyRequest_ > request || (onlyWithoutKey && accessKey_)) {
        deps_.log->info(QStringLiteral("Ключ ") + maskKey(key) +
                        QStringLiteral(" не применён: ключ уже сменён"));
        co_return std::nullopt;
    }
    // The key is written first: when that fails, the old key, tunnel and screen stay.
    co_await deps_.keyStore->write(key);
    appliedKeyRequest_ = request;
    const bool ended = !fetched.info.has_value();
    if (ended)
        deps_.log->info(QStringLiteral("Ключ ") + maskKey(key) +
                        QStringLiteral(" принят (вход по почте), подписка закончилась"));
    else
        deps_.log->info(QStringLiteral("Ключ ") + maskKey(key) + QStringLiteral(" принят") +
                        (email  ? QStringLiteral(" (вход по почте)")
                         : anon ? QStringLiteral(" (пробный день без входа)")
                                : QString()));

    co_await _endTunnel(); // a key change always ends the tunnel
    accessKey_ = key;
    subscription_ = fetched.info;
    if (ended)
        co_await deps_.emailStore->write(*email);
    else
        co_await deps_.emailStore->write(anon ? QStringLiteral("#anon")
                                              : email.value_or(QString()));
    // A press of the power button during the stop belongs to the old key.
    if (wantConnected_ || connectInFlight_)
        co_await _endTunnel();

    AppState next;
    next.maskedKey = maskKey(key);
    next.email = email;
    next.selectedId = state_.selectedId;
    if (ended) {
        next.status = VpnStatus::expired;
        next.expireAt = now();
        next.error = subscriptionMessage(SubscriptionError::expired);
        _set(next);
    } else {
        next.status = VpnStatus::off;
        next.anon = anon;
        lastRefresh_ = now();
        _set(_applyInfo(*fetched.info, next));
    }
    _startRefreshTimer();
    _detach(fetchMessages(true), QStringLiteral("Сообщения"));
    if (!ended && !email && !anon)
        _detach(_loadMaskedEmail(), QStringLiteral("Почта аккаунта"));
    co_return std::nullopt;
}

void AppController::_supersedeAttempts() {
    _cancelTimer(trafficTimer_);
    _cancelTimer(retryTimer_);
    _cancelTimer(coreStartTimer_);
    ++connectGeneration_;
    wantConnected_ = false;
    if (network_)
        network_->tunnelDown();
}

QCoro::Task<> AppController::_endTunnel() {
    const bool stop = wantConnected_ || connectInFlight_ || deps_.runner->isRunning();
    _supersedeAttempts();
    if (stop)
        co_await deps_.runner->stop();
    co_await _unprotect();
}

QCoro::Task<> AppController::removeKey() {
    deps_.log->info(QStringLiteral("Выход из аккаунта"));
    const int request = ++keyRequests_;
    const auto logout = [this, request] { return _applyLogout(request); };
    co_await keyChanges_.run(logout);
}

QCoro::Task<> AppController::_applyLogout(int request) {
    co_await _endTunnel();
    co_await deps_.keyStore->remove();
    appliedKeyRequest_ = std::max(appliedKeyRequest_, request);
    accessKey_.reset();
    subscription_.reset();
    shownMessages.clear();
    messagesFetchedAt_.reset();
    co_await deps_.emailStore->write(QString());
    // A press of the power button during the stop: that attempt belongs to the old key.
    if (wantConnected_ || connectInFlight_)
        co_await _endTunnel();
    AppState next;
    next.status = VpnStatus::noKey;
    next.selectedId = state_.selectedId;
    _set(next);
}

QCoro::Task<> AppController::refresh() {
    if (!accessKey_)
        co_return;
    _detach(fetchMessages(false), QStringLiteral("Сообщения"));
    const QString key = *accessKey_;
    const FetchOutcome fetched = co_await _fetchSubscription(key);
    // The answer is about the key it was asked for: after a logout or a key change it is void.
    if (accessKey_ != key)
        co_return;
    if (fetched.info) {
        subscription_ = fetched.info;
        lastRefresh_ = now();
        StatePatch patch{.clearError = true};
        if (state_.status == VpnStatus::expired)
            patch.status = VpnStatus::off;
        _set(_applyInfo(*fetched.info, state_.copyWith(patch)));
        co_return;
    }
    const SubscriptionError failure = *fetched.failure;
    deps_.log->warn(QStringLiteral("Подписка не загрузилась: ") + subscriptionErrorName(failure));
    if (failure == SubscriptionError::expired) {
        // Expired ends the tunnel and every schedule that would bring it back.
        _supersedeAttempts();
        _set(state_.copyWith({.status = VpnStatus::expired,
                              .error = subscriptionMessage(SubscriptionError::expired),
                              .clearConnectedAt = true}));
        co_await deps_.runner->stop();
        co_await _unprotect();
    } else {
        _set(state_.copyWith({.error = subscriptionMessage(failure)}));
    }
}

QCoro::Task<> AppController::checkExpiry() {
    if (accessKey_ && state_.expireAt && state_.status != VpnStatus::expired &&
        !(now() < *state_.expireAt))
        co_await refresh();
}

QCoro::Task<> AppController::_loadMaskedEmail() {
    if (!accessKey_)
        co_return;
    const QString key = *accessKey_;
    try {
        const std::optional<QString> email = co_await deps_.api->accountEmail(key);
        if (email && accessKey_ == key && !state_.email)
            _set(state_.copyWith({.email = *email}));
    } catch (const AppApiError&) {
        // The e-mail is a nicety; the key works without it.
    }
}

QCoro::Task<> AppController::startTrial() {
    if (accessKey_ || state_.trialStarting)
        co_return;
    trialError.reset();
    _set(state_.copyWith({.trialStarting = true}));
    auto finish = [this] {
        if (state_.trialStarting)
            _set(state_.copyWith({.trialStarting = false}));
    };
    try {
        const LoginResult trial = co_await deps_.api->trial();
        if (!accessKey_) {
            // The trial only fills an empty slot: a login that got there first stays.
            const std::optional<QString> message = co_await _setKey(trial.key, true, {}, true);
            if (message) {
                deps_.log->info(QStringLiteral("Пробный день без входа: ") + *message);
                trialError = message;
            } else if (accessKey_ && accessKey_ == parseAccessKey(trial.key))
                deps_.log->info(QStringLiteral("Пробный день без входа") +
                                (trial.freeDay ? QStringLiteral(" выдан")
                                               : QStringLiteral(": ключ устройства")));
        }
    } catch (const AppApiError& e) {
        deps_.log->warn(QStringLiteral("Пробный день без входа не выдан: ") + e.message);
        trialError = e.message;
    } catch (...) {
        trialError = QStringLiteral("Нет связи с сервисом");
        finish();
        throw;
    }
    finish();
}

// ---------------------------------------------------------------------------------------------
// Connection

QCoro::Task<> AppController::toggle() {
    if (!accessKey_ || state_.status == VpnStatus::expired)
        co_return;
    if (wantConnected_) {
        const auto mb = [](qint64 bytes) {
            return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1);
        };
        deps_.log->info(QStringLiteral("VPN выключен пользователем (получено ") + mb(state_.rx) +
                        QStringLiteral(" МБ, передано ") + mb(state_.tx) + QStringLiteral(" МБ)"));
        _supersedeAttempts();
        const int generation = connectGeneration_;
        co_await deps_.runner->stop();
        // A press during the stop has started a newer attempt: its screen and policy stand.
        if (connectGeneration_ == generation) {
            co_await _unprotect();
            _set(state_.copyWith(
                {.status = VpnStatus::off, .clearError = true, .clearConnectedAt = true}));
        }
        co_return;
    }
    const auto choice = selected();
    deps_.log->info(QStringLiteral("VPN включается: ") +
                    (choice ? choice->title : QStringLiteral("—")));
    wantConnected_ = true;
    retryCount_ = 0;
    pressedAt_.start();
    pressPending_ = true;
    // Before the first packet of the attempt: from here on nothing leaves around the tunnel.
    const int generation = connectGeneration_;
    QPointer<AppController> self(this);
    co_await _protect();
    if (!self)
        co_return;
    if (!wantConnected_) {
        // Switched off while the policy went in: the switch-off found nothing to remove yet.
        co_await _unprotect();
        co_return;
    }
    if (connectGeneration_ != generation)
        co_return; // a newer attempt (a server chosen meanwhile) carries on
    co_await _connect();
}

QCoro::Task<> AppController::_protect() {
    if (!deps_.leakGuard)
        co_return;
    QPointer<AppController> self(this);
    std::optional<QString> failure;
    try {
        failure = co_await deps_.leakGuard->protect(allowLan);
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!self)
        co_return;
    // A failed install leaves the tunnel usable; the log and the status say it is unprotected.
    if (failure)
        deps_.log->warn(QStringLiteral("Защита от утечек не включена: ") + *failure);
    else if (!protectionHeld_)
        deps_.log->info(QStringLiteral("Защита от утечек включена") +
                        (allowLan ? QStringLiteral(" (локальная сеть разрешена)") : QString()));
    protectionHeld_ = !failure;
    _notify();
}

QCoro::Task<> AppController::_unprotect() {
    if (!deps_.leakGuard || !protectionHeld_)
        co_return;
    protectionHeld_ = false;
    QPointer<AppController> self(this);
    std::optional<QString> failure;
    try {
        co_await deps_.leakGuard->unprotect();
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!self)
        co_return;
    // A removal that failed is said once, as a failure, never also as done.
    if (failure)
        deps_.log->error(QStringLiteral("Защита от утечек не снята: ") + *failure);
    else
        deps_.log->info(QStringLiteral("Защита от утечек выключена"));
    _notify();
}

QCoro::Task<> AppController::endProtection() {
    // An attempt still installing the policy must not connect (or leave the policy) after this:
    // it finds itself superseded and removes what it installed.
    _supersedeAttempts();
    co_await _unprotect();
}

Protection AppController::protection() const {
    if (!protectionHeld_)
        return Protection::off;
    return state_.status == VpnStatus::connected ? Protection::on : Protection::blocking;
}

QCoro::Task<> AppController::setAllowLan(bool on) {
    if (deps_.allowLanStore)
        co_await deps_.allowLanStore->write(on ? QStringLiteral("1") : QStringLiteral("0"));
    allowLan = on;
    deps_.log->info(on ? QStringLiteral("Локальная сеть разрешена")
                       : QStringLiteral("Локальная сеть запрещена"));
    _notify();
    // A policy in place is replaced with the new choice.
    if (protectionHeld_)
        co_await _protect();
}

QCoro::Task<> AppController::_connect() {
    const int generation = ++connectGeneration_;
    connectInFlight_ = generation;
    if (std::exchange(pressPending_, false))
        pressGeneration_ = generation;
    std::exception_ptr failure;
    try {
        co_await _connectOnce(generation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (connectInFlight_ == generation)
        connectInFlight_.reset();
    if (!failure)
        co_return;
    // A failure outside the guarded start (a refresh that threw, a geo folder that cannot be
    // made, a failing stop) must not leave the status stuck at "connecting".
    QString reason = QStringLiteral("неизвестная ошибка");
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        reason = describe(e);
    } catch (...) {
    }
    deps_.log->error(QStringLiteral("Подключение не удалось: ") + reason);
    if (wantConnected_ && connectGeneration_ == generation)
        _scheduleRetry();
}

QCoro::Task<> AppController::_connectOnce(int generation) {
    const auto superseded = [this, generation] { return connectGeneration_ != generation; };
    _cancelTimer(retryTimer_);
    _cancelTimer(coreStartTimer_);
    const std::optional<QString> key = accessKey_;
    _set(state_.copyWith(
        {.status = VpnStatus::connecting, .clearError = true, .clearConnectedAt = true}));
    co_await refresh();
    if (superseded() || accessKey_ != key)
        co_return;

    const std::optional<SubscriptionInfo> info = subscription_;
    const std::optional<ServerChoice> choice = selected();
    if (!(wantConnected_ && info && choice && state_.status != VpnStatus::expired)) {
        if (wantConnected_ && (!info || !choice))
            _scheduleRetry();
        co_return;
    }

    RoutingProfile profile = deps_.defaultProfile;
    if (info->routing) {
        if (auto fromLink = parseRoutingLink(*info->routing))
            profile = *fromLink;
    }
    co_await deps_.ensureGeo(profile, std::chrono::seconds(86400));
    if (!wantConnected_ || superseded())
        co_return;

    const bool automatic = choice->isAuto;
    if (deps_.runner->isRunning()) {
        const bool namesToLookUp =
            std::any_of(choice->endpoints.begin(), choice->endpoints.end(),
                        [](const VlessEndpoint& e) { return !isDottedIpv4(e.host); });
        if (automatic || namesToLookUp)
            co_await deps_.runner->stop();
    }
    const std::vector<VlessEndpoint> endpoints = co_await deps_.resolveEndpoints(choice->endpoints);
    if (!wantConnected_ || superseded())
        co_return;

    QStringList identities;
    for (const VlessEndpoint& e : endpoints)
        identities << e.identity();
    deps_.log->info(QStringLiteral("Запуск ядра: ") + choice->title + QStringLiteral(" (") +
                    identities.join(QStringLiteral(", ")) + QStringLiteral(")"));

    try {
        std::vector<VlessEndpoint> list;
        if (automatic) {
            const LatencyResults results = co_await deps_.urlTest(endpoints);
            if (!wantConnected_ || superseded())
                co_return;
            std::vector<std::pair<int, const VlessEndpoint*>> answered;
            for (const VlessEndpoint& e : endpoints)
                if (const auto delay = results.value(e.identity()))
                    answered.emplace_back(*delay, &e);
            std::stable_sort(answered.begin(), answered.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            if (answered.empty()) {
                deps_.log->info(
                    QStringLiteral("Ни одна точка не ответила через VPN, повторяем проверку"));
                _scheduleRetry();
                co_return;
            }
            const VlessEndpoint* best = answered.front().second;
            list.push_back(*best);
            for (const VlessEndpoint& e : endpoints)
                if (&e != best)
                    list.push_back(e);
            deps_.log->info(QStringLiteral("Стартовая точка: ") + best->identity() +
                            QStringLiteral(", ") + QString::number(answered.front().first) +
                            QStringLiteral(" мс"));
        } else {
            list = endpoints;
        }
        nlohmann::ordered_json config = deps_.buildConfig(list, profile);
        _pinUnderlay(config);
        startedGeneration_ = generation;
        const qint64 untilRequest = pressGeneration_ == generation ? pressedAt_.elapsed() : -1;
        co_await deps_.runner->start(config, serverIps(list));
        if (untilRequest >= 0 && !superseded())
            deps_.log->info(QStringLiteral("TIMING подключение: от нажатия до запуска ядра ") +
                            QString::number(untilRequest) +
                            QStringLiteral(" мс, ядро запущено через ") +
                            QString::number(pressedAt_.elapsed()) + QStringLiteral(" мс"));
        if (wantConnected_ && !superseded() && state_.status == VpnStatus::connecting)
            _watchCoreStart(generation);
    } catch (const CoreUnavailableError& e) {
        // Retries cannot bring a missing core back: said once, and the attempts stop.
        if (!superseded()) {
            deps_.log->error(e.text());
            wantConnected_ = false;
            _set(state_.copyWith(
                {.status = VpnStatus::off, .error = e.text(), .clearConnectedAt = true}));
        }
    } catch (const std::exception& e) {
        deps_.log->error(QStringLiteral("Ядро не запустилось: ") + describe(e));
        if (wantConnected_ && !superseded()) {
            _scheduleRetry();
            // Failures written for the user (no core installed, the helper service refused:
            // another user's VPN, a configuration it does not accept) stay on the screen
            // until the next attempt.
            if (dynamic_cast<const CoreRunnerError*>(&e))
                _set(state_.copyWith({.error = describe(e)}));
        }
    }
}

// A tunnel that outlived the previous run of the program (the helper kept it): it is shown
// as connected, with its counters, and stays under the controller as if this run had
// started it (its start was reported long ago, to the run that ended).
void AppController::_adoptRunningCore() {
    wantConnected_ = true;
    startedGeneration_ = connectGeneration_;
    deps_.log->info(QStringLiteral("VPN уже включён: туннель продолжает работать"));
    _onCore(CoreStarted{});
}

void AppController::_scheduleRetry() {
    if (_holdRetriesOffline())
        return;
    const auto delay = retryDelays[std::min<std::size_t>(retryCount_, retryDelays.size() - 1)];
    ++retryCount_;
    _set(state_.copyWith({.status = VpnStatus::noServer, .clearConnectedAt = true}));
    _cancelTimer(retryTimer_);
    retryTimer_ = deps_.timers->singleShot(delay, [this] {
        retryTimer_.reset();
        if (wantConnected_)
            _detach(_connect(), QStringLiteral("Подключение"));
    });
}

void AppController::_watchCoreStart(int generation) {
    _cancelTimer(coreStartTimer_);
    coreStartTimer_ = deps_.timers->singleShot(coreStartLimit, [this, generation] {
        coreStartTimer_.reset();
        _detach(_coreStartTimedOut(generation), QStringLiteral("Подключение"));
    });
}

QCoro::Task<> AppController::_coreStartTimedOut(int generation) {
    if (!wantConnected_ || connectGeneration_ != generation ||
        state_.status != VpnStatus::connecting)
        co_return;
    deps_.log->error(QStringLiteral("Ядро не сообщило о запуске за ") +
                     QString::number(coreStartLimit.count()) + QStringLiteral(" с"));
    // The silent core counts as a failed attempt: it goes, and the retry schedule takes over.
    startedGeneration_.reset();
    co_await deps_.runner->stop();
    if (wantConnected_ && connectGeneration_ == generation)
        _scheduleRetry();
}

void AppController::_onCore(const CoreEvent& event) {
    if (!wantConnected_)
        return;
    if (std::holds_alternative<CoreStarted>(event)) {
        // A core that a newer attempt replaces (or that timed out) does not make a connection.
        if (startedGeneration_ != connectGeneration_)
            return;
        _cancelTimer(coreStartTimer_);
        deps_.log->info(QStringLiteral("Подключено"));
        if (deps_.leakGuard && protectionHeld_)
            _detach(deps_.leakGuard->coreStarted(), QStringLiteral("Защита от утечек"));
        retryCount_ = 0;
        _set(state_.copyWith({.status = VpnStatus::connected,
                              .connectedAt = now(),
                              .rx = 0,
                              .tx = 0,
                              .clearError = true}));
        _startTrafficPoll();
        if (network_)
            network_->tunnelUp();
        return;
    }
    const CoreExited& exited = std::get<CoreExited>(event);
    QStringList lines;
    for (const QString& line : exited.output.split('\n'))
        if (!line.trimmed().isEmpty())
            lines << line;
    if (lines.size() > 5)
        lines = lines.mid(lines.size() - 5);
    deps_.log->error(QStringLiteral("Ядро остановилось (код ") + QString::number(exited.exitCode) +
                     QStringLiteral("): ") + lines.join(QStringLiteral(" | ")));
    _cancelTimer(trafficTimer_);
    _cancelTimer(coreStartTimer_);
    if (network_)
        network_->tunnelDown();
    if (!connectInFlight_)
        _scheduleRetry(); // sets noServer and clears the connection time
}

void AppController::_startTrafficPoll() {
    _cancelTimer(trafficTimer_);
    trafficTimer_ = deps_.timers->periodic(
        2s, [this] { _detach(pollTraffic(), QStringLiteral("Счётчики трафика")); });
}

QCoro::Task<> AppController::pollTraffic() {
    if (state_.status != VpnStatus::connected)
        co_return;
    const int generation = connectGeneration_;
    const auto figures = co_await deps_.runner->traffic();
    // Figures of a core that a newer attempt replaced belong to no connection shown now.
    if (figures && state_.status == VpnStatus::connected && connectGeneration_ == generation)
        _set(state_.copyWith({.rx = figures->down, .tx = figures->up}));
}

// ---------------------------------------------------------------------------------------------
// Servers

QCoro::Task<> AppController::select(QString id) {
    const auto current = selected();
    if (current && current->id == id)
        co_return;
    _set(state_.copyWith({.selectedId = id}));
    const auto chosen = selected();
    deps_.log->info(QStringLiteral("Выбран сервер: ") +
                    (chosen && chosen->id == id ? chosen->title : id));
    co_await deps_.serverStore->write(id);
    if (wantConnected_) {
        retryCount_ = 0;
        co_await _connect();
    }
}

QCoro::Task<> AppController::pingAll() {
    if (state_.pinging || state_.servers.empty())
        co_return;
    _set(state_.copyWith({.pinging = true}));
    std::vector<VlessEndpoint> endpoints;
    QSet<QString> seen;
    for (const ServerChoice& choice : state_.servers)
        for (const VlessEndpoint& e : choice.endpoints)
            if (!seen.contains(e.identity())) {
                seen.insert(e.identity());
                endpoints.push_back(e);
            }
    LatencyResults results;
    try {
        results = co_await deps_.urlTest(endpoints);
    } catch (const std::exception& e) {
        // The previous figures stay; only the busy flag goes.
        deps_.log->warn(QStringLiteral("Тест пинга не удался: ") + describe(e));
        _set(state_.copyWith({.pinging = false}));
        co_return;
    }
    QMap<QString, int> pings;
    QStringList parts;
    for (const ServerChoice& choice : state_.servers) {
        int best = -1;
        for (const VlessEndpoint& e : choice.endpoints)
            if (const auto delay = results.value(e.identity()); delay && *delay >= 0)
                best = best < 0 ? *delay : std::min(best, *delay);
        pings.insert(choice.id, best);
        if (!choice.isAuto)
            parts << choice.title + ' ' +
                         (best < 0 ? QStringLiteral("нет ответа")
                                   : QString::number(best) + QStringLiteral(" мс"));
    }
    _set(state_.copyWith({.pings = pings, .pinging = false}));
    deps_.log->info(QStringLiteral("Тест пинга: ") + parts.join(QStringLiteral(", ")));
}
