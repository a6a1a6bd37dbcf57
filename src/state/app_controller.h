#pragma once

#include "core/app_api.h"
#include "core/app_log.h"
#include "core/clock.h"
#include "core/core_event.h"
#include "core/local_stores.h"
#include "core/routing_profile.h"
#include "core/serial_queue.h"
#include "core/subscription.h"
#include "core/update_manifest.h"
#include "core/xray_config.h"
#include "platform/url_tester.h"
#include "state/app_state.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class CoreRunner;
class LeakGuard;
class Updater;
class Autostart;
class UnderlayWatcher;
class NetworkRecovery;

// Everything the controller works with, given once at start-up (src/app) or by a test.
struct ControllerDeps {
    AppApi* api = nullptr;
    KeyStore* keyStore = nullptr;
    FileChoiceStore* serverStore = nullptr;
    FileChoiceStore* emailStore = nullptr;
    FileChoiceStore* autoUpdateStore = nullptr;
    FileChoiceStore* messagesStore = nullptr;
    // One-shot mark "connect on the next start", left when an update is installed while the
    // tunnel is wanted ("resume.txt" in the data folder). Optional: without it nothing is kept.
    FileChoiceStore* resumeStore = nullptr;
    // The "allow the local network" choice ("allowlan.txt", "1" or "0"). Optional.
    FileChoiceStore* allowLanStore = nullptr;
    // Installs the leak policy from connect to disconnect. Optional: without it there is none.
    LeakGuard* leakGuard = nullptr;
    AppLog* log = nullptr;
    Updater* updater = nullptr;
    Autostart* autostart = nullptr;
    CoreRunner* runner = nullptr;
    QString coreLogFile;
    RoutingProfile defaultProfile;

    std::function<QCoro::Task<SubscriptionInfo>(QString key)> fetchSubscription;
    std::function<QCoro::Task<>(RoutingProfile profile, std::chrono::seconds maxAge)> ensureGeo;
    std::function<QCoro::Task<LatencyResults>(std::vector<VlessEndpoint>)> urlTest;
    std::function<nlohmann::ordered_json(std::vector<VlessEndpoint>, RoutingProfile)> buildConfig;
    std::function<QCoro::Task<>(QUrl)> openUrl;
    std::function<QCoro::Task<>(AppMessage)> notifyMessage;
    // Host names to IPv4 addresses; the real lookup unless a test replaces it.
    std::function<QCoro::Task<std::vector<VlessEndpoint>>(std::vector<VlessEndpoint>)>
        resolveEndpoints;
    // Awaited by init() once, after the stored key is published and before the first request
    // to the service: the program holds the network back until the window's first frame is
    // drawn. Optional; it must end within a time limit of its own.
    std::function<QCoro::Task<>()> beforeFirstRequest;
    Clock* clock = nullptr;
    Timers* timers = nullptr;
    // The network the tunnel runs over. Optional: without it network changes and sleep go
    // unnoticed (tests of other behaviour).
    UnderlayWatcher* underlay = nullptr;
    // The connectivity-check URL that the tunnel check asks through the running core.
    QUrl probeUrl;
    // How long the tunnel check waits for its answer.
    std::chrono::milliseconds tunnelCheckLimit{10000};
};

// Owns the application state and carries out every user action. Screens read `state()` and
// the public fields, call the operations, and redraw on `changed()`.
class AppController : public QObject {
    Q_OBJECT
public:
    static constexpr const char* version = "0.2.15";
    static const std::vector<std::chrono::seconds> retryDelays;
    // How long a started core may take to report that it is up.
    static constexpr std::chrono::seconds coreStartLimit{30};
    // How long callers of quickTariffs wait for the shared request before taking the fallback
    // list; longer than the account API's own limit, so this only ends a request that hangs.
    static constexpr std::chrono::seconds quickTariffsLimit{30};
    // The error shown while there is no usable network; no retries are spent meanwhile.
    static constexpr const char* noNetworkText = "Нет сети: ждём подключения";

    explicit AppController(ControllerDeps deps, QObject* parent = nullptr);
    ~AppController() override;

    const AppState& state() const { return state_; }
    std::optional<ServerChoice> selected() const { return state_.selected(); }
    QDateTime now() const { return deps_.clock->now(); }
    QString platform() const;
    QString coreLogFile() const { return deps_.coreLogFile; }
    AppLog& log() const { return *deps_.log; }

    // Key and subscription.
    QCoro::Task<> init();
    QCoro::Task<std::optional<QString>> setKey(QString text, bool anon = false,
                                               std::optional<QString> email = std::nullopt);
    QCoro::Task<> removeKey();
    QCoro::Task<> refresh();
    QCoro::Task<> checkExpiry();
    QCoro::Task<> startTrial();

    // Connection.
    QCoro::Task<> toggle();
    QCoro::Task<> pollTraffic();

    // Servers.
    QCoro::Task<> select(QString id);
    QCoro::Task<> pingAll();

    // Account, purchases and messages.
    QCoro::Task<std::optional<QString>> requestCode(QString email);
    QCoro::Task<std::optional<QString>> loginWithCode(QString email, QString code);
    QCoro::Task<std::optional<QString>> buy(int days, bool card);
    QCoro::Task<> checkRenewed();
    struct TariffsResult {
        std::optional<QString> error;
        std::vector<Tariff> tariffs;
    };
    QCoro::Task<TariffsResult> loadTariffs();
    // Exactly three tariffs (30, 90, 360 days, or the fallback list); one shared request,
    // given up after quickTariffsLimit.
    QCoro::Task<std::vector<Tariff>> quickTariffs();
    QCoro::Task<> fetchMessages(bool force = false);
    QCoro::Task<> dismissMessage(QString id);
    std::vector<AppMessage> bannerMessages() const;
    QCoro::Task<> openUrl(QUrl url) { return deps_.openUrl(std::move(url)); }

    // Updates, autostart, diagnostics.
    QCoro::Task<> checkUpdate(bool automatic = false);
    QCoro::Task<> installUpdate();
    // The updater's way to stop the core before it hands over to the new build: the tunnel is
    // switched off through the controller, so the screen follows, and it comes back if the
    // handover fails. The start-up wiring passes it as UpdaterSetup::stopCore.
    QCoro::Task<> stopForUpdate();
    QCoro::Task<> setAutoUpdate(bool on);
    QCoro::Task<> setAutostart(bool on);
    QString configSummary() const;

    // Leak protection. The policy holds from connect to disconnect (or quit).
    QCoro::Task<> setAllowLan(bool on);
    Protection protection() const;
    // Removes the policy for good when the program quits.
    QCoro::Task<> endProtection();

    static QString maskEmail(const QString& text);
    static std::vector<Tariff> fallbackTariffs();

    // Public working fields read by the screens.
    bool accountSwitched = false;
    // Why the last trial request at first start gave no key (the service's text), else none.
    std::optional<QString> trialError;
    // The payment page of the last purchase when no browser could open it (else none).
    std::optional<QUrl> unopenedPayment;
    bool autoUpdate = true;
    bool autostartEnabled = false;
    bool autostartBusy = false;
    bool allowLan = false;
    UpdatePhase updatePhase = UpdatePhase::idle;
    std::optional<UpdateInfo> updateInfo;
    double updateProgress = 0.0;
    std::optional<QString> updateError;
    std::vector<AppMessage> shownMessages;

    // Working fields, public for the screens' and tests' reading only.
    const std::optional<QString>& accessKey() const { return accessKey_; }
    const std::optional<SubscriptionInfo>& subscription() const { return subscription_; }
    bool wantConnected() const { return wantConnected_; }
    int retryCount() const { return retryCount_; }
    int renewalChecks() const { return renewalChecks_; }

Q_SIGNALS:
    void changed();
    // Internal: the shared quick-tariff request has finished.
    void quickTariffsSettled();

private:
    void _set(AppState next);
    void _notify() { Q_EMIT changed(); }
    static QString _autostartMessage(const std::exception& e);
    AppState _applyInfo(const SubscriptionInfo& info, AppState base) const;
    // The subscription, or the expected failure as a value; anything else is passed on.
    struct FetchOutcome {
        std::optional<SubscriptionInfo> info;
        std::optional<SubscriptionError> failure;
    };
    QCoro::Task<FetchOutcome> _fetchSubscription(QString key);
    // setKey with one more rule for the trial: it only fills an empty slot.
    QCoro::Task<std::optional<QString>> _setKey(QString text, bool anon,
                                                std::optional<QString> email, bool onlyWithoutKey);
    QCoro::Task<std::optional<QString>> _applyKey(int request, QString key, bool anon,
                                                  std::optional<QString> email, bool onlyWithoutKey,
                                                  FetchOutcome fetched);
    QCoro::Task<> _applyLogout(int request);
    // Ends the tunnel for good: no attempt, retry, poll or start watch survives it.
    void _supersedeAttempts();
    QCoro::Task<> _endTunnel();
    QCoro::Task<> _loadMaskedEmail();

    QCoro::Task<> _connect();
    QCoro::Task<> _connectOnce(int generation);
    void _scheduleRetry();
    void _startTrafficPoll();
    // Network changes and sleep (app_controller_network.cpp).
    void _startNetworkRecovery();
    // True (and the status shows the missing network) when a retry must wait for a network.
    bool _holdRetriesOffline();
    void _pinUnderlay(nlohmann::ordered_json& config);
    void _networkLost();
    void _networkUsable();
    void _tunnelAnswered();
    void _tunnelSilent();
    void _onCore(const CoreEvent& event);
    void _adoptRunningCore();
    void _watchCoreStart(int generation);
    QCoro::Task<> _coreStartTimedOut(int generation);
    // False when the controller was destroyed while the program held the network back.
    QCoro::Task<bool> _beforeFirstRequest();
    void _startRefreshTimer();
    void _cancelTimer(std::optional<Timers::Id>& timer);

    void _watchRenewal();
    QCoro::Task<> _loadMessageMarks();
    QCoro::Task<> _saveMessageMarks();
    QCoro::Task<> _quickTariffsRequest();
    // Ends quick-tariff request number `request` (a later one or a timed-out one is left
    // alone): keeps `tariffs` (none: ask again next time) and wakes the waiting callers.
    void _settleQuickTariffs(int request, std::optional<std::vector<Tariff>> tariffs);

    QCoro::Task<> _protect();
    QCoro::Task<> _unprotect();

    // Starts a coroutine without waiting for it; a failure is logged instead of lost.
    void _detach(QCoro::Task<> task, QString what);

    ControllerDeps deps_;
    AppState state_;
    std::optional<QString> accessKey_;
    std::optional<SubscriptionInfo> subscription_;
    std::optional<QDateTime> lastRefresh_;
    bool wantConnected_ = false;
    // The leak policy is installed (the guard said so).
    bool protectionHeld_ = false;
    int retryCount_ = 0;
    int connectGeneration_ = 0;
    std::optional<int> connectInFlight_;
    // The user's press that began the attempt numbered pressGeneration_: the log gets the time
    // from the press to the core's start, the part of a connection the program itself spends.
    QElapsedTimer pressedAt_;
    bool pressPending_ = false;
    int pressGeneration_ = 0;
    // The attempt whose core was asked to start last; its events count only while current.
    std::optional<int> startedGeneration_;
    std::optional<Timers::Id> coreStartTimer_;
    // Key changes in the order they were asked for: each takes a number when it starts, and
    // one that finishes after a later one has already been applied is dropped.
    int keyRequests_ = 0;
    int appliedKeyRequest_ = 0;
    // The part of a key change or logout that writes and applies runs one at a time.
    SerialQueue keyChanges_;
    // Set while an update install has stopped the tunnel that the user wanted.
    bool resumeAfterFailedUpdate_ = false;
    std::optional<Timers::Id> trafficTimer_;
    std::optional<Timers::Id> retryTimer_;
    std::optional<Timers::Id> refreshTimer_;
    std::optional<Timers::Id> renewalTimer_;
    std::optional<Timers::Id> expiryTimer_;
    std::optional<Timers::Id> updateTimer_;
    std::optional<Timers::Id> firstUpdateTimer_;
    int renewalChecks_ = 0;

    // The shared quick-tariff request: pending (its number and time limit), or its kept result.
    bool tariffsPending_ = false;
    int tariffsRequest_ = 0;
    std::optional<Timers::Id> tariffsLimitTimer_;
    std::optional<std::vector<Tariff>> tariffsCache_;

    std::optional<QStringList> notifiedIds_;
    std::optional<QStringList> dismissedIds_;
    std::optional<QDateTime> messagesFetchedAt_;

    std::unique_ptr<NetworkRecovery> network_;
};
