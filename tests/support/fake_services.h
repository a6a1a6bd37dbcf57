#pragma once

// Stand-ins for the controller's collaborators, for controller and screen tests. Each answers
// at once with what the test scripted, records what it was asked, and can hold its answer
// behind a Latch so a test can act while an operation is in flight.

#include "core/app_api.h"
#include "core/app_log.h"
#include "core/local_stores.h"
#include "platform/autostart.h"
#include "platform/core_runner.h"
#include "platform/leak_guard.h"
#include "platform/underlay_watcher.h"
#include "platform/updater.h"
#include "state/app_controller.h"

#include <QCoreApplication>
#include <QEvent>
#include <QNetworkAccessManager>
#include <QObject>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <qcoro/qcorosignal.h>
#include <vector>

// QCoro 0.8 moves from any non-const lvalue handed to co_return, so these fakes return copies
// of their fields.

// Holds coroutines until opened. Waiters that arrive after open() pass at once.
// A latch that goes away lets its waiters through and runs them before it is gone: opening
// only queues their resumption, and a waiter that is never resumed stays suspended for good,
// with every coroutine frame above it. Declare a latch after the objects its waiters use.
class Latch : public QObject {
    Q_OBJECT
public:
    Latch() = default;
    ~Latch() override {
        if (waiting > 0 && !open_)
            open();
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
    bool isOpen() const { return open_; }
    void open() {
        open_ = true;
        Q_EMIT opened();
    }
    int waiting = 0;

Q_SIGNALS:
    void opened();

private:
    bool open_ = false;
};

inline QCoro::Task<> passLatch(Latch* latch) {
    if (!latch || latch->isOpen())
        co_return;
    ++latch->waiting;
    co_await qCoro(latch, &Latch::opened);
    --latch->waiting;
}

class FakeKeyStore : public KeyStore {
public:
    std::optional<QString> key;
    bool failWrite = false;
    int writes = 0;
    QCoro::Task<std::optional<QString>> read() override { co_return std::optional<QString>(key); }
    QCoro::Task<> write(QString value) override {
        if (failWrite)
            throw StoreError(QStringLiteral("DPAPI"), QString());
        ++writes;
        key = value.trimmed();
        co_return;
    }
    QCoro::Task<> remove() override {
        key.reset();
        co_return;
    }
};

class FakeApi : public AppApi {
public:
    FakeApi() : AppApi(nullptr, DeviceInfo{}, QUrl()) {}

    std::vector<AppMessage> messageList;
    int messageCalls = 0;
    std::optional<AppApiError> sendCodeError;
    QStringList codesSentTo;
    Latch* sendCodeLatch = nullptr; // holds sendCode, loginLatch login, renewLatch renew
    Latch* loginLatch = nullptr;
    Latch* renewLatch = nullptr;
    std::function<LoginResult(QString, QString)> onLogin;
    std::function<LoginResult()> onTrial;
    Latch* trialLatch = nullptr;
    std::optional<QString> email;
    std::function<QUrl(QString, int, bool)> onRenew;
    std::function<std::vector<Tariff>()> onTariffs;
    Latch* tariffsLatch = nullptr;
    int tariffCalls = 0;

    QCoro::Task<std::vector<AppMessage>> messages(QString) override {
        ++messageCalls;
        co_return std::vector<AppMessage>(messageList);
    }
    QCoro::Task<> sendCode(QString to) override {
        co_await passLatch(sendCodeLatch);
        if (sendCodeError)
            throw *sendCodeError;
        codesSentTo << to;
        co_return;
    }
    QCoro::Task<LoginResult> login(QString to, QString code) override {
        co_await passLatch(loginLatch);
        co_return onLogin(to, code);
    }
    int trialCalls = 0;
    QCoro::Task<LoginResult> trial() override {
        ++trialCalls;
        co_await passLatch(trialLatch);
        if (!onTrial)
            throw AppApiError(AppApiError::kNoInternet);
        co_return onTrial();
    }
    QCoro::Task<std::optional<QString>> accountEmail(QString) override {
        co_return std::optional<QString>(email);
    }
    QCoro::Task<QUrl> renew(QString key, int days, bool card) override {
        co_await passLatch(renewLatch);
        co_return onRenew(key, days, card);
    }
    QCoro::Task<std::vector<Tariff>> tariffs() override {
        ++tariffCalls;
        co_await passLatch(tariffsLatch);
        co_return onTariffs();
    }
};

// Installs the way the real updaters do: the download (onInstall, which reports progress and
// may throw), then stopCore, then the handover, which fails with handoverError when set.
class FakeUpdater : public Updater {
public:
    std::function<std::optional<UpdateInfo>()> onLatest = [] { return std::nullopt; };
    std::function<void(std::function<void(double)>)> onInstall;
    std::function<QCoro::Task<>()> stopCore;
    std::optional<QString> handoverError;
    int checks = 0;
    int installs = 0;
    bool handedOver = false;
    QCoro::Task<std::optional<UpdateInfo>> latest() override {
        ++checks;
        co_return onLatest();
    }
    QCoro::Task<> install(UpdateInfo, std::function<void(double)> progress) override {
        ++installs;
        if (onInstall)
            onInstall(progress);
        if (stopCore)
            co_await stopCore();
        if (handoverError)
            throw UpdateError(*handoverError);
        handedOver = true;
    }
};

class FakeAutostart : public Autostart {
public:
    bool enabled = false;
    bool failSet = false;
    Latch* setLatch = nullptr;
    int setCalls = 0;
    QCoro::Task<bool> isEnabled() override { co_return enabled; }
    QCoro::Task<> setEnabled(bool on) override {
        ++setCalls;
        co_await passLatch(setLatch);
        if (failSet)
            throw AutostartError(QStringLiteral("Автозапуск: отказано"));
        enabled = on;
    }
};

class NoHostRoutes : public HostRoutes {
public:
    QCoro::Task<std::optional<QString>> defaultGateway() override { co_return std::nullopt; }
    QCoro::Task<bool> addHostRoute(QString, QString) override { co_return false; }
    QCoro::Task<> deleteHostRoute(QString) override { co_return; }
};

// A runner without a process: start() records the configuration and, unless told otherwise,
// reports CoreStarted the way the real runner does (queued).
class FakeRunner : public XrayCoreRunner {
public:
    FakeRunner() : XrayCoreRunner(QString(), QString(), routes_, network_) {}

    bool reportStart = true;
    std::optional<std::string> startError;
    std::optional<QString> startRefusal; // a failure written for the user
    Latch* stopLatch = nullptr;
    Latch* trafficLatch = nullptr;
    std::vector<nlohmann::ordered_json> configs;
    std::vector<QStringList> serverIpLists;
    int stops = 0;
    bool running = false;
    std::optional<ProxyTraffic> counters;

    QCoro::Task<> start(nlohmann::ordered_json config, QStringList ips) override {
        if (startError)
            throw std::runtime_error(*startError);
        if (startRefusal)
            throw CoreRunnerError(*startRefusal);
        configs.push_back(config);
        serverIpLists.push_back(ips);
        running = true;
        if (reportStart)
            QMetaObject::invokeMethod(
                this, [this] { Q_EMIT coreEvent(CoreEvent{CoreStarted{}}); }, Qt::QueuedConnection);
        co_return;
    }
    QCoro::Task<> stop() override {
        ++stops;
        const std::size_t startsBefore = configs.size();
        co_await passLatch(stopLatch);
        // The real runner queues a start asked for during a stop behind it.
        if (configs.size() == startsBefore)
            running = false;
    }
    QCoro::Task<std::optional<ProxyTraffic>> traffic() override {
        const std::optional<ProxyTraffic> asked = counters; // the figures when asked
        co_await passLatch(trafficLatch);
        co_return std::optional<ProxyTraffic>(asked);
    }
    // The tunnel check: answered while checkAnswers says so; a check waits for checkLatch.
    bool checkAnswers = true;
    Latch* checkLatch = nullptr;
    int checks = 0;
    int reroutes = 0;
    QCoro::Task<bool> checkTunnel(QUrl, std::chrono::milliseconds) override {
        ++checks;
        co_await passLatch(checkLatch);
        co_return bool(checkAnswers);
    }
    QCoro::Task<> rerouteServers() override {
        ++reroutes;
        co_return;
    }
    void reportStarted() { Q_EMIT coreEvent(CoreEvent{CoreStarted{}}); }
    bool isRunning() const override { return running; }
    void exitCore(int code, const QString& output) {
        running = false;
        Q_EMIT coreEvent(CoreEvent{CoreExited{code, output}});
    }

private:
    NoHostRoutes routes_;
    QNetworkAccessManager network_;
};

// A leak guard that keeps its policy in fields: installed or not, with which LAN choice. Its
// install can be held behind a Latch or fail with a reason.
class FakeLeakGuard : public LeakGuard {
public:
    bool installed = false;
    bool lanAllowed = false;
    std::optional<QString> failure;
    Latch* protectLatch = nullptr;
    int protects = 0;
    int unprotects = 0;
    int coreStarts = 0;

    QCoro::Task<std::optional<QString>> protect(bool allowLan) override {
        ++protects;
        co_await passLatch(protectLatch);
        if (failure)
            co_return std::optional<QString>(*failure);
        installed = true;
        lanAllowed = allowLan;
        co_return std::nullopt;
    }
    QCoro::Task<> unprotect() override {
        ++unprotects;
        installed = false;
        co_return;
    }
    QCoro::Task<> coreStarted() override {
        ++coreStarts;
        co_return;
    }
};

// A network that the test changes by hand, then announces with event() or wake().
class FakeUnderlayWatcher : public UnderlayWatcher {
public:
    std::optional<UnderlayFingerprint> network = UnderlayFingerprint{
        2, QStringLiteral("wlan0"), QStringLiteral("192.168.1.1"), QStringLiteral("192.168.1.20")};
    bool pins = false;
    int reads = 0;

    std::optional<UnderlayFingerprint> current() override {
        ++reads;
        return network;
    }
    bool pinsOutboundInterface() const override { return pins; }
    void changed() { Q_EMIT networkEvent(); }
    void wake() { Q_EMIT resumed(); }
};

// The controller's files in a temporary folder: the log and the one-value stores.
struct ControllerFiles {
    QTemporaryDir dir;
    AppLog log{dir.filePath("app.log")};
    FileChoiceStore serverStore{dir.filePath("server.txt")};
    FileChoiceStore emailStore{dir.filePath("email.txt")};
    FileChoiceStore autoUpdateStore{dir.filePath("autoupdate.txt")};
    FileChoiceStore messagesStore{dir.filePath("messages.txt")};
    FileChoiceStore resumeStore{dir.filePath("resume.txt")};
    FileChoiceStore allowLanStore{dir.filePath("allowlan.txt")};
    // Handed to the controller only when guardLeaks is set (as on Windows, or Linux with the
    // helper); without it the controller runs with no leak protection.
    FakeLeakGuard leakGuard;
    bool guardLeaks = false;

    // Hands the log and the stores to the controller.
    void fill(ControllerDeps& deps) {
        deps.log = &log;
        deps.serverStore = &serverStore;
        deps.emailStore = &emailStore;
        deps.autoUpdateStore = &autoUpdateStore;
        deps.messagesStore = &messagesStore;
        deps.resumeStore = &resumeStore;
        deps.allowLanStore = &allowLanStore;
        if (guardLeaks)
            deps.leakGuard = &leakGuard;
    }
};
