#include "state/app_controller.h"

#include "core/access_key.h"
#include "core/app_info.h"
#include "platform/autostart.h"
#include "platform/core_runner.h"
#include "platform/updater.h"

#include <algorithm>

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

AppController::AppController(ControllerDeps deps, QObject* parent)
    : QObject(parent), deps_(std::move(deps)) {
    if (!deps_.resolveEndpoints)
        deps_.resolveEndpoints = [](std::vector<VlessEndpoint> endpoints) {
            return ::resolveEndpoints(std::move(endpoints));
        };
}

AppController::~AppController() {
    for (auto* timer : {&trafficTimer_, &retryTimer_, &refreshTimer_, &renewalTimer_, &expiryTimer_,
                        &updateTimer_, &firstUpdateTimer_})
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
    connect(deps_.runner, &XrayCoreRunner::coreEvent, this,
            [this](const CoreEvent& event) { _onCore(event); });

    autoUpdate = (co_await deps_.autoUpdateStore->read()).value_or(QString()) != "0";

    [](QPointer<AppController> self, Autostart* autostart) -> QCoro::Task<> {
        try {
            const bool enabled = co_await autostart->isEnabled();
            if (self) {
                self->autostartEnabled = enabled;
                self->_notify();
            }
        } catch (const std::exception& e) {
            if (self)
                self->deps_.log->warn(QStringLiteral("Автозапуск: ") + describe(e));
        }
    }(QPointer<AppController>(this), deps_.autostart);

    updateTimer_ = deps_.timers->periodic(21600s, [this] {
        if (autoUpdate)
            _detach(checkUpdate(true), QStringLiteral("Проверка обновлений"));
    });
    if (autoUpdate)
        firstUpdateTimer_ = deps_.timers->singleShot(20s, [this] {
            firstUpdateTimer_.reset();
            _detach(checkUpdate(true), QStringLiteral("Проверка обновлений"));
        });
    expiryTimer_ = deps_.timers->periodic(
        60s, [this] { _detach(checkExpiry(), QStringLiteral("Проверка срока подписки")); });

    const std::optional<QString> selectedId = co_await deps_.serverStore->read();
    accessKey_ = co_await deps_.keyStore->read();

    if (!accessKey_) {
        AppState initial;
        initial.status = VpnStatus::noKey;
        initial.selectedId = selectedId;
        _set(initial);
        _detach(startTrial(), QStringLiteral("Пробный день без входа"));
        co_return;
    }

    const QString emailText = (co_await deps_.emailStore->read()).value_or(QString());
    AppState initial;
    initial.status = VpnStatus::off;
    initial.maskedKey = maskKey(*accessKey_);
    initial.anon = emailText == QStringLiteral("#anon");
    if (!emailText.isEmpty() && !initial.anon)
        initial.email = emailText;
    initial.selectedId = selectedId;
    _set(initial);
    co_await refresh();
    if (!state_.email && !state_.anon)
        _detach(_loadMaskedEmail(), QStringLiteral("Почта аккаунта"));
    _startRefreshTimer();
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
    const std::optional<QString> parsed = parseAccessKey(text);
    if (!parsed)
        co_return QStringLiteral("Неверный формат ключа");
    const QString key = *parsed;

    const FetchOutcome fetched = co_await _fetchSubscription(key);
    const std::optional<SubscriptionInfo>& info = fetched.info;
    const std::optional<SubscriptionError>& failure = fetched.failure;

    if (failure) {
        if (*failure != SubscriptionError::expired || !email) {
            deps_.log->warn(QStringLiteral("Ключ ") + maskKey(key) +
                            QStringLiteral(" не принят: ") + QStringLiteral("SubscriptionError.") +
                            subscriptionErrorName(*failure));
            co_return subscriptionMessage(*failure);
        }
        deps_.log->info(QStringLiteral("Ключ ") + maskKey(key) +
                        QStringLiteral(" принят (вход по почте), подписка закончилась"));
        if (wantConnected_) {
            wantConnected_ = false;
            co_await deps_.runner->stop();
        }
        co_await deps_.keyStore->write(key);
        co_await deps_.emailStore->write(*email);
        accessKey_ = key;
        subscription_.reset();
        AppState next;
        next.status = VpnStatus::expired;
        next.maskedKey = maskKey(key);
        next.email = *email;
        next.expireAt = now();
        next.error = subscriptionMessage(SubscriptionError::expired);
        next.selectedId = state_.selectedId;
        _set(next);
        _startRefreshTimer();
        _detach(fetchMessages(true), QStringLiteral("Сообщения"));
        co_return std::nullopt;
    }

    subscription_ = info;
    QString suffix;
    if (email)
        suffix = QStringLiteral(" (вход по почте)");
    else if (anon)
        suffix = QStringLiteral(" (пробный день без входа)");
    deps_.log->info(QStringLiteral("Ключ ") + maskKey(key) + QStringLiteral(" принят") + suffix);

    if (wantConnected_) {
        wantConnected_ = false;
        co_await deps_.runner->stop();
    }
    co_await deps_.keyStore->write(key);
    co_await deps_.emailStore->write(anon ? QStringLiteral("#anon") : email.value_or(QString()));
    accessKey_ = key;

    AppState next;
    next.status = VpnStatus::off;
    next.maskedKey = maskKey(key);
    next.email = email;
    next.selectedId = state_.selectedId;
    next.anon = anon;
    _set(_applyInfo(*info, next));
    _startRefreshTimer();
    _detach(fetchMessages(true), QStringLiteral("Сообщения"));
    if (!email && !anon)
        _detach(_loadMaskedEmail(), QStringLiteral("Почта аккаунта"));
    co_return std::nullopt;
}

QCoro::Task<> AppController::removeKey() {
    deps_.log->info(QStringLiteral("Выход из аккаунта"));
    wantConnected_ = false;
    co_await deps_.runner->stop();
    co_await deps_.keyStore->remove();
    co_await deps_.emailStore->write(QString());
    accessKey_.reset();
    subscription_.reset();
    shownMessages.clear();
    messagesFetchedAt_.reset();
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
    const std::optional<SubscriptionInfo>& info = fetched.info;
    const std::optional<SubscriptionError>& failure = fetched.failure;
    if (info) {
        subscription_ = info;
        lastRefresh_ = now();
        StatePatch patch{.clearError = true};
        if (state_.status == VpnStatus::expired)
            patch.status = VpnStatus::off;
        _set(_applyInfo(*info, state_.copyWith(patch)));
        co_return;
    }
    deps_.log->warn(QStringLiteral("Подписка не загрузилась: ") + subscriptionErrorName(*failure));
    if (*failure == SubscriptionError::expired) {
        wantConnected_ = false;
        co_await deps_.runner->stop();
        _set(state_.copyWith({.status = VpnStatus::expired,
                              .error = subscriptionMessage(SubscriptionError::expired),
                              .clearConnectedAt = true}));
    } else {
        _set(state_.copyWith({.error = subscriptionMessage(*failure)}));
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
    _set(state_.copyWith({.trialStarting = true}));
    auto finish = [this] {
        if (state_.trialStarting)
            _set(state_.copyWith({.trialStarting = false}));
    };
    try {
        const LoginResult trial = co_await deps_.api->trial();
        if (!accessKey_) {
            const std::optional<QString> message = co_await setKey(trial.key, true);
            if (!message)
                deps_.log->info(QStringLiteral("Пробный день без входа") +
                                (trial.freeDay ? QStringLiteral(" выдан")
                                               : QStringLiteral(": ключ устройства")));
            else
                deps_.log->info(QStringLiteral("Пробный день без входа: ") + *message);
        }
    } catch (const AppApiError& e) {
        deps_.log->warn(QStringLiteral("Пробный день без входа не выдан: ") + e.message);
    } catch (...) {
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
        _cancelTimer(trafficTimer_);
        _cancelTimer(retryTimer_);
        ++connectGeneration_;
        wantConnected_ = false;
        co_await deps_.runner->stop();
        _set(state_.copyWith(
            {.status = VpnStatus::off, .clearError = true, .clearConnectedAt = true}));
        co_return;
    }
    const auto choice = selected();
    deps_.log->info(QStringLiteral("VPN включается: ") +
                    (choice ? choice->title : QStringLiteral("—")));
    wantConnected_ = true;
    retryCount_ = 0;
    co_await _connect();
}

QCoro::Task<> AppController::_connect() {
    const int generation = ++connectGeneration_;
    connectInFlight_ = generation;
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
    _set(state_.copyWith(
        {.status = VpnStatus::connecting, .clearError = true, .clearConnectedAt = true}));
    co_await refresh();
    if (superseded())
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
        const nlohmann::ordered_json config = deps_.buildConfig(list, profile);
        co_await deps_.runner->start(config, serverIps(list));
    } catch (const std::exception& e) {
        deps_.log->error(QStringLiteral("Ядро не запустилось: ") + describe(e));
        if (wantConnected_ && !superseded())
            _scheduleRetry();
    }
}

void AppController::_scheduleRetry() {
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

void AppController::_onCore(const CoreEvent& event) {
    if (!wantConnected_)
        return;
    if (std::holds_alternative<CoreStarted>(event)) {
        deps_.log->info(QStringLiteral("Подключено"));
        retryCount_ = 0;
        _set(state_.copyWith({.status = VpnStatus::connected,
                              .connectedAt = now(),
                              .rx = 0,
                              .tx = 0,
                              .clearError = true}));
        _cancelTimer(trafficTimer_);
        trafficTimer_ = deps_.timers->periodic(
            2s, [this] { _detach(pollTraffic(), QStringLiteral("Счётчики трафика")); });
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
    if (!connectInFlight_)
        _scheduleRetry(); // sets noServer and clears the connection time
}

QCoro::Task<> AppController::pollTraffic() {
    if (state_.status != VpnStatus::connected)
        co_return;
    const auto figures = co_await deps_.runner->traffic();
    if (figures && state_.status == VpnStatus::connected)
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
