/*
 * Exercises AppController against fake services, a virtual clock and store files in a temporary
 * folder, checking the visible AppState, the log text and the calls the fakes recorded. Harness
 * wires every dependency. Each fake coroutine records its call and can suspend on a Latch, so a
 * test can freeze an action part-way, fire a second action and then release the first. Virtual
 * time moves only through advance(), which fires due timers and then drains the Qt event queue so
 * queued core events arrive. Most tests use started() to get a controller past init(); tests that
 * need the start itself held call make() and drive init() by hand.
 */
#include "core/access_key.h"
#include "state/app_controller.h"
#include "state/network_recovery.h"
#include "support/fake_services.h"
#include "support/run_task.h"
#include "support/virtual_time.h"

#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing::ElementsAre;
using testsupport::runTask;

namespace {

// Builds a reality endpoint with a fixed UUID, so endpoints differ only by host, port and name.
// The tests expect identity() to read host:port, which is the form used by the latency map,
// select() and configEndpoints().
VlessEndpoint endpoint(const QString& host, int port, const QString& name) {
    VlessEndpoint e;
    e.uuid = QStringLiteral("00000000-0000-0000-0000-000000000001");
    e.host = host;
    e.port = port;
    e.name = name;
    e.security = QStringLiteral("reality");
    return e;
}

// Every subscription gets the same traffic figures (1000 used of 5000), so only the endpoints and
// the expiry vary between tests. A nullopt expiry models an answer without a date;
// RenewSoonBoundaryAndKeptExpiry uses it to check that the earlier expiry is kept.
SubscriptionInfo subscriptionWith(std::vector<VlessEndpoint> endpoints,
                                  std::optional<QDateTime> expireAt) {
    SubscriptionInfo info;
    info.endpoints = std::move(endpoints);
    info.expireAt = expireAt;
    info.used = 1000;
    info.total = 5000;
    return info;
}

// Declared ahead because make() binds these functions in lambdas, while their bodies need the
// complete Harness.
struct Harness;
QCoro::Task<SubscriptionInfo> fakeFetch(Harness* h, QString key);
QCoro::Task<> fakeEnsureGeo(Harness* h, RoutingProfile profile, std::chrono::seconds maxAge);
QCoro::Task<LatencyResults> fakeUrlTest(Harness* h, std::vector<VlessEndpoint> endpoints);
QCoro::Task<> fakeOpenUrl(Harness* h, QUrl url);
QCoro::Task<> fakeNotify(Harness* h, AppMessage message);
QCoro::Task<std::vector<VlessEndpoint>> fakeResolve(Harness* h, std::vector<VlessEndpoint> list);

// The controller over fakes and virtual time, with its files in a temporary folder.
struct Harness : ControllerFiles {
    // Starting instant of the virtual clock. Every expiry and timer in the tests is measured from
    // it.
    VirtualTime time{QDateTime(QDate(2026, 3, 5), QTime(9, 0, 0))};
    FakeKeyStore keyStore;
    FakeApi api;
    FakeUpdater updater;
    FakeAutostart autostart;
    FakeRunner runner;

    // What the service answers: a subscription or a SubscriptionException thrown by the script.
    std::function<SubscriptionInfo(const QString&)> subscription;
    // Keys passed to the fetch fake, in call order. A key is recorded before any latch wait, so a
    // held request is already counted.
    QStringList fetchedKeys;
    // A subscription request for heldKey waits for fetchLatch.
    Latch* fetchLatch = nullptr;
    // Only fetches for this key block on fetchLatch. Tests change it to hold a trial key or a
    // pasted key instead of the stored one.
    QString heldKey = QStringLiteral("key12345");
    // Hold points for the geo-data, name-lookup and latency steps of a connect attempt.
    // EachAwaitOfAnAttemptChecksThatItIsStillCurrent sets each one in turn through a member
    // pointer.
    Latch* geoLatch = nullptr;
    Latch* resolveLatch = nullptr;
    std::map<QString, QString> addresses; // host name -> IPv4 address
    // Counts calls to the name-lookup fake.
    int resolves = 0;
    // Latency in milliseconds, keyed by endpoint identity. An endpoint missing from the map gets
    // nullopt, meaning it did not answer.
    std::map<QString, int> latency;
    // The endpoint list of each latency test, so a test can check how many tests ran and what each
    // one measured.
    std::vector<std::vector<VlessEndpoint>> urlTests;
    Latch* urlTestLatch = nullptr;
    // Whether a core was running when the names were looked up / the latency test began.
    std::vector<bool> runningAtResolve;
    std::vector<bool> runningAtUrlTest;
    // URLs the controller asked to open, and messages it asked to notify about, in order.
    std::vector<QUrl> opened;
    std::vector<AppMessage> notified;
    // init() holds its first request to the service until this opens (the program's wait for
    // the first frame).
    Latch* firstRequestLatch = nullptr;
    // The network watcher, for the tests of network changes; none for the others.
    FakeUnderlayWatcher* underlay = nullptr;
    // The built configuration has a tunnel inbound (for the outbound interface's name).
    bool tunInbound = false;
    // Owned here so a test can reset() it while a coroutine is still waiting, and check that the
    // waiting task ends without using the destroyed controller.
    std::unique_ptr<AppController> controller;

    // The default answer is three servers expiring 20 days after the start. The third listens on
    // 8443, so the identities differ in port as well as host. The lambda captures the list and the
    // expiry by value, so it stays valid after tests replace subscription with their own answers.
    Harness() {
        const std::vector<VlessEndpoint> servers{endpoint("10.0.0.1", 443, "🇩🇪 Frankfurt"),
                                                 endpoint("10.0.0.2", 443, "🇳🇱 Amsterdam"),
                                                 endpoint("10.0.0.3", 8443, "🇫🇮 Helsinki")};
        const QDateTime expiry = time.now().addDays(20);
        subscription = [servers, expiry](const QString&) {
            return subscriptionWith(servers, expiry);
        };
    }

    // Wires ControllerDeps to the fakes and builds a new controller without running init(). Every
    // lambda captures this, so the Harness must outlive the controller it holds.
    AppController& make() {
        ControllerDeps deps;
        deps.api = &api;
        deps.keyStore = &keyStore;
        fill(deps);
        deps.updater = &updater;
        deps.autostart = &autostart;
        deps.runner = &runner;
        // The core's log file lives in the harness's temporary folder.
        deps.coreLogFile = dir.filePath("run/core.log");
        // Each lambda forwards to a free coroutine that takes the Harness pointer. The test can
        // then change fields such as subscription or a latch after make(), and later calls see the
        // change.
        deps.fetchSubscription = [this](QString key) { return fakeFetch(this, key); };
        deps.ensureGeo = [this](RoutingProfile p, std::chrono::seconds age) {
            return fakeEnsureGeo(this, p, age);
        };
        deps.urlTest = [this](std::vector<VlessEndpoint> e) { return fakeUrlTest(this, e); };
        // Stands in for the configuration builder. It records only the endpoint identities, in the
        // given order, which configEndpoints() reads back to check ordering. With tunInbound it
        // adds a tun inbound whose autoOutboundsInterface starts as auto; the pinning test expects
        // the controller to replace that with the interface name, first wlan0, then usb0.
        deps.buildConfig = [this](std::vector<VlessEndpoint> endpoints, RoutingProfile) {
            nlohmann::ordered_json config;
            if (tunInbound)
                config["inbounds"] = nlohmann::ordered_json::parse(
                    R"([{"protocol":"tun","settings":{"autoOutboundsInterface":"auto"}}])");
            for (const VlessEndpoint& e : endpoints)
                config["endpoints"].push_back(e.identity().toStdString());
            return config;
        };
        deps.openUrl = [this](QUrl url) { return fakeOpenUrl(this, url); };
        deps.notifyMessage = [this](AppMessage m) { return fakeNotify(this, m); };
        deps.resolveEndpoints = [this](std::vector<VlessEndpoint> e) {
            return fakeResolve(this, e);
        };
        // init() awaits this before its first network request. A latch here lets a test inspect
        // what init() shows from the stored key alone.
        deps.beforeFirstRequest = [this] { return passLatch(firstRequestLatch); };
        // One VirtualTime serves as both clock and timer source, so now() and timer firing move
        // together.
        deps.clock = &time;
        deps.timers = &time;
        // Null unless a test attached a watcher before make(); only the network tests attach one.
        deps.underlay = underlay;
        controller = std::make_unique<AppController>(deps);
        return *controller;
    }

    // Puts the key (or none) into the fake store before make(), then runs init() to completion.
    // With the default key, key12345, the masked key in the tests is four dots followed by 2345.
    AppController& started(std::optional<QString> key = QStringLiteral("key12345")) {
        keyStore.key = key;
        make();
        runTask(controller->init());
        return *controller;
    }

    // Lets queued core events arrive.
    void settle() { QCoreApplication::processEvents(); }

    // Advances virtual time and lets what the timers started run.
    void advance(std::chrono::milliseconds by) {
        // Timers due within the span fire first, and then the event queue is drained. A core event
        // raised by a timer is therefore in the state before the test asserts.
        time.advance(by);
        settle();
    }

    // Drops everything up to and including the first " | " of each log line, leaving the message
    // text that the tests compare exactly.
    QStringList logMessages() const {
        QStringList result;
        for (const QString& line : log.lines())
            result << line.mid(line.indexOf(QStringLiteral(" | ")) + 3);
        return result;
    }
    bool logged(const QString& message) const { return logMessages().contains(message); }
    // Reads the endpoints array of the configuration with the given index, counting from the
    // runner's first start. at() throws when fewer configurations were started, which fails the
    // test instead of reading out of range.
    QStringList configEndpoints(std::size_t index) const {
        QStringList ids;
        for (const auto& id : runner.configs.at(index)["endpoints"])
            ids << QString::fromStdString(id.get<std::string>());
        return ids;
    }
};

// Records the key, waits on the latch only for heldKey, and only then calls subscription. A test
// that replaces h->subscription while the request is held therefore changes the answer that
// request gets. An exception thrown by the script leaves the coroutine as a failed fetch.
QCoro::Task<SubscriptionInfo> fakeFetch(Harness* h, QString key) {
    h->fetchedKeys << key;
    if (key == h->heldKey)
        co_await passLatch(h->fetchLatch);
    co_return h->subscription(key);
}
// Ignores the profile and the age; only the latch wait matters to the tests.
QCoro::Task<> fakeEnsureGeo(Harness* h, RoutingProfile, std::chrono::seconds) {
    co_await passLatch(h->geoLatch);
}
// Records whether a core was running when the lookup began, then waits. After the latch, it
// replaces each host found in addresses with the mapped address and leaves other hosts unchanged.
// The list arrives by value, so the caller's copy is not modified.
QCoro::Task<std::vector<VlessEndpoint>> fakeResolve(Harness* h, std::vector<VlessEndpoint> list) {
    ++h->resolves;
    h->runningAtResolve.push_back(h->runner.running);
    co_await passLatch(h->resolveLatch);
    for (VlessEndpoint& e : list)
        if (const auto it = h->addresses.find(e.host); it != h->addresses.end())
            e.host = it->second;
    co_return std::vector<VlessEndpoint>(list);
}
// Records the list and the running flag before waiting. After the latch it answers per identity:
// the mapped milliseconds, or nullopt, which pingAll shows as -1.
QCoro::Task<LatencyResults> fakeUrlTest(Harness* h, std::vector<VlessEndpoint> endpoints) {
    h->urlTests.push_back(endpoints);
    h->runningAtUrlTest.push_back(h->runner.running);
    co_await passLatch(h->urlTestLatch);
    LatencyResults result;
    for (const VlessEndpoint& e : endpoints) {
        const auto it = h->latency.find(e.identity());
        result.set(e.identity(),
                   it == h->latency.end() ? std::nullopt : std::optional<int>(it->second));
    }
    co_return result;
}
// Records only and never suspends, so the caller resumes at once. fakeNotify below does the same.
QCoro::Task<> fakeOpenUrl(Harness* h, QUrl url) {
    h->opened.push_back(url);
    co_return;
}
QCoro::Task<> fakeNotify(Harness* h, AppMessage message) {
    h->notified.push_back(message);
    co_return;
}

// Declared to return SubscriptionInfo so that subscription lambdas can return its result with the
// right type, although it always throws.
SubscriptionInfo failWith(SubscriptionError error) {
    throw SubscriptionException(error);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// State

TEST(AppStateCopy, OptionalFieldsAreClearedOnlyByTheirFlags) {
    // copyWith treats nullopt in an optional field as "leave as is". Only the clear flags empty a
    // field, and a clear flag wins over a value given in the same update, as the error case shows.
    AppState s;
    s.error = QStringLiteral("old");
    s.maskedKey = QStringLiteral("••••1234");
    s.anon = true;
    s.connectedAt = QDateTime::currentDateTime();
    EXPECT_EQ(s.copyWith({}).error, QStringLiteral("old"));
    EXPECT_EQ(s.copyWith({.error = std::nullopt}).error, QStringLiteral("old"));
    EXPECT_FALSE(s.copyWith({.error = QStringLiteral("x"), .clearError = true}).error);
    EXPECT_FALSE(s.copyWith({.clearConnectedAt = true}).connectedAt);
    // Fields not named in the update carry over, including maskedKey and anon.
    const AppState next = s.copyWith({.status = VpnStatus::off});
    EXPECT_EQ(next.maskedKey, s.maskedKey);
    EXPECT_TRUE(next.anon);
}

// ---------------------------------------------------------------------------------------------
// Start-up, key and subscription

TEST(ControllerStartup, StoredKeyGivesOffWithServersAndTimers) {
    Harness h;
    h.emailStore.write(QStringLiteral("user@example.com"));
    AppController& c = h.started();
    EXPECT_EQ(c.state().status, VpnStatus::off);
    // The mask keeps the last four characters of the key behind four dots: key12345 shows as 2345.
    EXPECT_EQ(c.state().maskedKey, QString::fromUtf8("••••2345"));
    EXPECT_EQ(c.state().email, QStringLiteral("user@example.com"));
    ASSERT_EQ(c.state().servers.size(), 4u); // "auto" + three servers
    EXPECT_EQ(c.selected()->id, QStringLiteral("auto"));
    // The first log line names the build and ends with the controller's platform() string in
    // parentheses.
    EXPECT_EQ(h.logMessages().first(),
              QStringLiteral("Запуск: Q-VPN 0.2.15 (") + c.platform() + ")");

    // Clearing fetchedKeys after start isolates the hourly refresh: one hour of virtual time must
    // cause exactly one fetch.
    h.fetchedKeys.clear();
    h.advance(3600s);
    EXPECT_EQ(h.fetchedKeys.size(), 1); // hourly refresh
}

// A tunnel that outlived the last run (kept by the helper service) is shown as it is, never
// restarted, and the power button ends it.
TEST(ControllerStartup, ATunnelStillRunningIsAdoptedAsConnected) {
    Harness h;
    // A runner that is already running before init() stands for a tunnel that survived the
    // previous run.
    h.runner.running = true;
    h.runner.counters = ProxyTraffic{5000, 700};
    AppController& c = h.started();
    h.settle();
    EXPECT_EQ(c.state().status, VpnStatus::connected);
    EXPECT_TRUE(c.wantConnected());
    EXPECT_TRUE(h.runner.configs.empty()) << "the running core is not replaced";
    EXPECT_EQ(h.runner.stops, 0);
    // Two seconds lets the periodic traffic poll run once and copy the runner's counters into rx.
    h.advance(2s);
    EXPECT_EQ(c.state().rx, 5000) << "its counters are read";

    runTask(c.toggle());
    EXPECT_EQ(h.runner.stops, 1);
    EXPECT_EQ(c.state().status, VpnStatus::off);
}

TEST(ControllerStartup, NoKeyAsksForATrialDayOnce) {
    Harness h;
    // The trial answer is a link. Only its last path segment is stored as the key, as the keyStore
    // check shows.
    h.api.onTrial = [] { return LoginResult{true, QStringLiteral("lumi://add/trial9876")}; };
    AppController& c = h.started(std::nullopt);
    EXPECT_EQ(c.state().status, VpnStatus::off);
    EXPECT_TRUE(c.state().anon);
    EXPECT_EQ(h.keyStore.key, QStringLiteral("trial9876"));
    // The #anon marker in the e-mail store records an account made without an e-mail. Later starts
    // read it back and skip the e-mail lookup; see AnonMarkerMeansNoEmailAndNoLookup.
    EXPECT_EQ(runTask(h.emailStore.read()), QStringLiteral("#anon"));
    EXPECT_TRUE(h.logged(QStringLiteral("Пробный день без входа выдан")));
    EXPECT_FALSE(c.state().trialStarting);
}

TEST(ControllerStartup, TrialFailureIsLoggedAndLeavesNoKey) {
    Harness h; // the fake API has no trial answer: "Нет интернета"
    AppController& c = h.started(std::nullopt);
    EXPECT_EQ(c.state().status, VpnStatus::noKey);
    // trialStarting must also be cleared on failure, or the screen would keep showing a trial as
    // pending.
    EXPECT_FALSE(c.state().trialStarting);
    EXPECT_TRUE(h.logged(QStringLiteral("Пробный день без входа не выдан: Нет интернета")));
}

// The stored key shows at once; the subscription, the messages and the trial day wait for the
// program's go-ahead, with or without a key.
TEST(ControllerStartup, FirstRequestWaitsForTheProgramsGoAhead) {
    // Runs the same checks with a stored key and without one. Without a key, the trial request
    // must wait for the go-ahead just as the subscription does.
    for (const bool keyStored : {true, false}) {
        SCOPED_TRACE(keyStored ? "stored key" : "no key");
        Harness h;
        int trials = 0;
        h.api.onTrial = [&trials] {
            ++trials;
            return LoginResult{true, QStringLiteral("lumi://add/trial9876")};
        };
        Latch goAhead;
        h.firstRequestLatch = &goAhead;
        h.keyStore.key =
            keyStored ? std::optional<QString>(QStringLiteral("key12345")) : std::nullopt;
        AppController& c = h.make();
        // init() is kept as a pending task rather than run, so the test can inspect the state
        // while it waits at the go-ahead latch.
        auto init = c.init();
        h.settle();
        ASSERT_EQ(goAhead.waiting, 1);
        EXPECT_EQ(c.state().status, keyStored ? VpnStatus::off : VpnStatus::noKey);
        EXPECT_EQ(c.state().maskedKey.has_value(), keyStored);
        EXPECT_TRUE(h.fetchedKeys.isEmpty());
        EXPECT_EQ(h.api.messageCalls, 0);
        EXPECT_EQ(trials, 0);

        goAhead.open();
        runTask(std::move(init));
        h.settle();
        EXPECT_EQ(h.fetchedKeys.value(0),
                  keyStored ? QStringLiteral("key12345") : QStringLiteral("trial9876"));
        EXPECT_EQ(trials, keyStored ? 0 : 1);
        EXPECT_FALSE(c.state().servers.empty());
    }
}

TEST(ControllerStartup, AnonMarkerMeansNoEmailAndNoLookup) {
    Harness h;
    h.emailStore.write(QStringLiteral("#anon"));
    // The API has an e-mail to return, but the marker means it is neither fetched nor shown.
    h.api.email = QStringLiteral("someone@example.com");
    AppController& c = h.started();
    EXPECT_TRUE(c.state().anon);
    EXPECT_FALSE(c.state().email);
}

TEST(ControllerStartup, AccountEmailIsLoadedWhenUnknown) {
    Harness h;
    h.api.email = QStringLiteral("someone@example.com");
    AppController& c = h.started();
    EXPECT_EQ(c.state().email, QStringLiteral("someone@example.com"));
    // The looked-up e-mail appears in the state but is not written to the e-mail store.
    EXPECT_FALSE(runTask(h.emailStore.read())); // shown, not stored
}

TEST(ControllerKeys, RejectedKeyNeverReplacesAWorkingOne) {
    Harness h;
    AppController& c = h.started();
    h.subscription = [](const QString&) -> SubscriptionInfo {
        return failWith(SubscriptionError::notFound);
    };
    // setKey returns the text to show on failure; nullopt means the key was taken. A key the
    // service does not know leaves both the stored key and the controller's key unchanged.
    EXPECT_EQ(runTask(c.setKey(QStringLiteral("other999"))), QStringLiteral("Ключ не найден"));
    EXPECT_EQ(h.keyStore.key, QStringLiteral("key12345"));
    EXPECT_EQ(c.accessKey(), QStringLiteral("key12345"));
    // The log masks the refused key the same way, keeping its last four characters, and names the
    // error value.
    EXPECT_TRUE(h.logged(QString::fromUtf8("Ключ ••••r999 не принят: SubscriptionError.notFound")));

    h.fetchedKeys.clear();
    // A key containing a space fails the format check before any request, so nothing is fetched.
    EXPECT_EQ(runTask(c.setKey(QStringLiteral("bad key"))),
              QStringLiteral("Неверный формат ключа"));
    EXPECT_TRUE(h.fetchedKeys.isEmpty());
}

TEST(ControllerKeys, EmailLoginOnAnEndedSubscriptionStoresTheKeyAsExpired) {
    Harness h;
    AppController& c = h.started(std::nullopt);
    h.subscription = [](const QString&) -> SubscriptionInfo {
        return failWith(SubscriptionError::expired);
    };
    h.api.onLogin = [](QString, QString) {
        return LoginResult{false, QStringLiteral("mailkey77")};
    };
    // The e-mail is trimmed and lower-cased before it is stored. In the log, the local part is cut
    // to two characters followed by stars.
    EXPECT_EQ(
        runTask(c.loginWithCode(QStringLiteral(" User@Example.com "), QStringLiteral("123456"))),
        std::nullopt);
    EXPECT_EQ(c.state().status, VpnStatus::expired);
    EXPECT_EQ(c.state().error, QStringLiteral("Срок подписки истёк — продлите"));
    // Unlike a trial key, an e-mail login on an ended subscription stores the key and shows
    // expired, so the user stays signed in to that account.
    EXPECT_EQ(h.keyStore.key, QStringLiteral("mailkey77"));
    EXPECT_EQ(runTask(h.emailStore.read()), QStringLiteral("user@example.com"));
    EXPECT_TRUE(h.logged(QStringLiteral("Вход по коду: us***@example.com")));

    // A trial key (no e-mail) on an ended subscription is refused and not stored.
    EXPECT_EQ(runTask(c.setKey(QStringLiteral("trialkey1"), true)),
              QStringLiteral("Срок подписки истёк — продлите"));
    EXPECT_EQ(h.keyStore.key, QStringLiteral("mailkey77"));
}

// accountSwitched compares the key taken from the answer with the current one. The same key given
// bare or inside a link is no switch; only a different key sets the flag. A true first field in
// LoginResult adds the free-day note to the login log line.
TEST(ControllerKeys, AccountSwitchedOnlyForADifferentKey) {
    Harness h;
    AppController& c = h.started();
    h.api.onLogin = [](QString, QString) { return LoginResult{false, QStringLiteral("key12345")}; };
    runTask(c.loginWithCode(QStringLiteral("a@b.cd"), QStringLiteral("123456")));
    EXPECT_FALSE(c.accountSwitched);
    // The same account sent as a link is no switch either.
    h.api.onLogin = [](QString, QString) {
        return LoginResult{false, QStringLiteral("lumi://add/key12345")};
    };
    runTask(c.loginWithCode(QStringLiteral("a@b.cd"), QStringLiteral("123456")));
    EXPECT_FALSE(c.accountSwitched);
    h.api.onLogin = [](QString, QString) { return LoginResult{true, QStringLiteral("newkey99")}; };
    runTask(c.loginWithCode(QStringLiteral("a@b.cd"), QStringLiteral("123456")));
    EXPECT_TRUE(c.accountSwitched);
    EXPECT_TRUE(h.logged(QStringLiteral("Вход по коду: a@b.cd, выдан 1 день бесплатно")));
}

TEST(ControllerKeys, ALoginAnswerWithALineFeedAfterTheKeyIsRefused) {
    Harness h;
    AppController& c = h.started(std::nullopt);
    h.api.onLogin = [](QString, QString) {
        // %0A is the percent-encoded line feed. Once decoded it puts a line break after the key,
        // which fails the format check, so nothing is fetched and nothing is stored.
        return LoginResult{false, QStringLiteral("https://x.example/abcdef%0A")};
    };
    h.fetchedKeys.clear();
    EXPECT_EQ(runTask(c.loginWithCode(QStringLiteral("a@b.cd"), QStringLiteral("123456"))),
              QStringLiteral("Неверный формат ключа"));
    EXPECT_TRUE(h.fetchedKeys.isEmpty());
    EXPECT_EQ(h.keyStore.key, std::nullopt);
}

TEST(ControllerKeys, LogoutStopsEverythingAndForgetsTheKey) {
    Harness h;
    AppController& c = h.started();
    // One answering endpoint is enough for the automatic entry to connect.
    h.latency = {{"10.0.0.1:443", 30}};
    runTask(c.toggle());
    h.settle();
    ASSERT_EQ(c.state().status, VpnStatus::connected);
    runTask(c.removeKey());
    EXPECT_EQ(c.state().status, VpnStatus::noKey);
    EXPECT_FALSE(h.keyStore.key);
    EXPECT_FALSE(c.wantConnected());
    // removeKey stops the core itself; afterwards the runner reports that nothing is running.
    EXPECT_FALSE(h.runner.running);
    EXPECT_EQ(h.api.trialCalls, 0); // no trial after a logout
}

TEST(ControllerSubscription, RenewSoonBoundaryAndKeptExpiry) {
    Harness h;
    const QDateTime start = h.time.now();
    // The first expiry sits exactly 259200 seconds after the start and sets renewSoon. One second
    // later it no longer does, so the boundary counts as soon.
    h.subscription = [&](const QString&) {
        return subscriptionWith({endpoint("10.0.0.1", 443, "A")}, start.addSecs(259200));
    };
    AppController& c = h.started();
    EXPECT_TRUE(c.state().renewSoon);
    h.subscription = [&](const QString&) {
        return subscriptionWith({endpoint("10.0.0.1", 443, "A")}, start.addSecs(259201));
    };
    runTask(c.refresh());
    EXPECT_FALSE(c.state().renewSoon);
    h.subscription = [&](const QString&) {
        return subscriptionWith({endpoint("10.0.0.1", 443, "A")}, std::nullopt);
    };
    // An answer without an expiry keeps the last known date (start plus 259201 seconds) instead of
    // clearing it.
    runTask(c.refresh());
    EXPECT_EQ(c.state().expireAt, start.addSecs(259201));
}

TEST(ControllerSubscription, ExpiryInstantPassingTriggersARefreshWithinAMinute) {
    Harness h;
    // Expiry is 90 s away. At 60 s no tick has passed the expiry, so nothing is fetched. The tick
    // at 120 s is past it and refreshes, and the refresh now answers expired.
    const QDateTime end = h.time.now().addSecs(90);
    h.subscription = [&](const QString&) {
        return subscriptionWith({endpoint("10.0.0.1", 443, "A")}, end);
    };
    AppController& c = h.started();
    h.fetchedKeys.clear();
    h.advance(60s);
    EXPECT_TRUE(h.fetchedKeys.isEmpty());
    h.subscription = [](const QString&) -> SubscriptionInfo {
        return failWith(SubscriptionError::expired);
    };
    h.advance(60s);
    EXPECT_EQ(h.fetchedKeys.size(), 1);
    EXPECT_EQ(c.state().status, VpnStatus::expired);
}

// ---------------------------------------------------------------------------------------------
// Connection

TEST(ControllerConnection, NoNetworkRetriesOnTheSchedule) {
    Harness h;
    h.subscription = [](const QString&) -> SubscriptionInfo {
        return failWith(SubscriptionError::network);
    };
    AppController& c = h.started();
    // A start on a failing subscription shows the error but stays off. Only the power press turns
    // it into a connect attempt, which ends in noServer.
    ASSERT_EQ(c.state().error, QStringLiteral("Нет интернета"));
    runTask(c.toggle());
    EXPECT_EQ(c.state().status, VpnStatus::noServer);
    EXPECT_EQ(c.state().error, QStringLiteral("Нет интернета"));

    std::vector<qint64> gaps;
    QDateTime last = h.time.now();
    int fetches = h.fetchedKeys.size();
    std::vector<VpnStatus> seen;
    // Collects every status shown while the retries run, to prove that connecting appears between
    // them.
    QObject::connect(&c, &AppController::changed, [&] { seen.push_back(c.state().status); });
    for (int i = 0; i < 5; ++i) {
        const auto due = h.time.nextDue();
        // Only the retry is due this early; the minute timer may come first once.
        h.advance(std::min<std::chrono::milliseconds>(due, 60s));
        // Steps from one due timer to the next until a new fetch happens. This passes unrelated
        // minute ticks without overshooting the retry; the gap is then the virtual seconds since
        // the previous fetch.
        while (h.fetchedKeys.size() == fetches)
            h.advance(h.time.nextDue());
        gaps.push_back(last.secsTo(h.time.now()));
        last = h.time.now();
        fetches = h.fetchedKeys.size();
    }
    // The back-off grows 5, 10, 30 and 60 seconds, then stays at 60.
    EXPECT_THAT(gaps, ElementsAre(5, 10, 30, 60, 60));
    EXPECT_NE(std::find(seen.begin(), seen.end(), VpnStatus::connecting), seen.end());
    EXPECT_EQ(c.state().status, VpnStatus::noServer);

    // A second press cancels the pending retry.
    runTask(c.toggle());
    EXPECT_EQ(c.state().status, VpnStatus::off);
    fetches = h.fetchedKeys.size();
    h.advance(120s);
    EXPECT_LE(h.fetchedKeys.size(), fetches + 2); // only the minute and expiry timers
    EXPECT_EQ(c.state().status, VpnStatus::off);
}

TEST(ControllerConnection, AutomaticEntryPutsTheFastestFirstAndKeepsTheRest) {
    Harness h;
    AppController& c = h.started();
    // Helsinki answers in 45 ms, Amsterdam in 80 ms, and Frankfurt not at all. The configuration
    // puts the fastest, Helsinki, first and keeps the rest in subscription order (Frankfurt, then
    // Amsterdam), not in latency order.
    h.latency = {{"10.0.0.2:443", 80}, {"10.0.0.3:8443", 45}};
    runTask(c.toggle());
    h.settle();
    ASSERT_EQ(h.runner.configs.size(), 1u);
    EXPECT_EQ(h.configEndpoints(0), QStringList({"10.0.0.3:8443", "10.0.0.1:443", "10.0.0.2:443"}));
    // The runner receives the server addresses in the same order as the configuration.
    EXPECT_EQ(h.runner.serverIpLists[0], QStringList({"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
    EXPECT_TRUE(h.logged(QStringLiteral("Стартовая точка: 10.0.0.3:8443, 45 мс")));
    EXPECT_EQ(c.state().status, VpnStatus::connected);
    EXPECT_TRUE(c.state().connectedAt);

    h.runner.counters = ProxyTraffic{2048, 1024};
    // One traffic poll copies the received and sent counters into rx and tx.
    h.advance(2s);
    EXPECT_EQ(c.state().rx, 2048);
    EXPECT_EQ(c.state().tx, 1024);
}

TEST(ControllerConnection, NoEndpointAnsweringSchedulesARetry) {
    Harness h;
    AppController& c = h.started();
    // With an empty latency map no endpoint answers, so no core is started and the attempt ends in
    // noServer.
    runTask(c.toggle());
    EXPECT_EQ(c.state().status, VpnStatus::noServer);
    EXPECT_TRUE(h.runner.configs.empty());
    EXPECT_TRUE(
        h.logged(QStringLiteral("Ни одна точка не ответила через VPN, повторяем проверку")));
}

TEST(ControllerConnection, SwitchingOffDuringTheLatencyTestStartsNoCore) {
    Harness h;
    AppController& c = h.started();
    h.latency = {{"10.0.0.1:443", 50}};
    Latch latch;
    h.urlTestLatch = &latch;
    // The first press stays suspended in the latency test. The second switches off, and when the
    // latch opens the stale attempt must not start a core.
    auto attempt = c.toggle(); // suspended in the latency test
    ASSERT_EQ(latch.waiting, 1);
    runTask(c.toggle());
    EXPECT_EQ(c.state().status, VpnStatus::off);
    latch.open();
    runTask(std::move(attempt));
    h.settle();
    EXPECT_TRUE(h.runner.configs.empty());
    EXPECT_EQ(c.state().status, VpnStatus::off);
}

TEST(ControllerConnection, RefreshFailuresWhileConnected) {
    Harness h;
    AppController& c = h.started();
    h.latency = {{"10.0.0.1:443", 50}};
    runTask(c.toggle());
    h.settle();
    ASSERT_EQ(c.state().status, VpnStatus::connected);

    h.subscription = [](const QString&) -> SubscriptionInfo {
        return failWith(SubscriptionError::network);
    };
    // A network failure while connected shows the error but keeps the tunnel up.
    runTask(c.refresh());
    EXPECT_EQ(c.state().status, VpnStatus::connected);
    EXPECT_EQ(c.state().error, QStringLiteral("Нет интернета"));
    EXPECT_EQ(h.runner.stops, 0);
    EXPECT_TRUE(h.logged(QStringLiteral("Подписка не загрузилась: network")));

    h.subscription = [](const QString&) -> SubscriptionInfo {
        return failWith(SubscriptionError::expired);
    };
    // An expired answer stops the core and clears wantConnected. The power button is then ignored
    // until the subscription is renewed.
    runTask(c.refresh());
    EXPECT_EQ(c.state().status, VpnStatus::expired);
    EXPECT_FALSE(h.runner.running);
    EXPECT_FALSE(c.wantConnected());
    runTask(c.toggle()); // ignored while expired
    EXPECT_EQ(c.state().status, VpnStatus::expired);

    h.subscription = [&](const QString&) {
        return subscriptionWith({endpoint("10.0.0.1", 443, "A")}, h.time.now().addDays(30));
    };
    // A renewed subscription returns to off with the error cleared; it does not reconnect by
    // itself.
    runTask(c.refresh());
    EXPECT_EQ(c.state().status, VpnStatus::off);
    EXPECT_FALSE(c.state().error);
}

TEST(ControllerConnection, CoreExitLogsTheLastFiveLinesAndRetries) {
    Harness h;
    AppController& c = h.started();
    runTask(c.select(QStringLiteral("10.0.0.1:443")));
    runTask(c.toggle());
    h.settle();
    ASSERT_EQ(c.state().status, VpnStatus::connected);
    // Ten rounds of a numbered line, an empty line and a line of spaces. The log keeps the last
    // five non-blank lines (6 to 10), joined with " | ".
    QStringList output;
    for (int i = 1; i <= 10; ++i)
        output << QStringLiteral("line %1").arg(i) << QString() << QStringLiteral("  ");
    h.runner.exitCore(1, output.join('\n'));
    EXPECT_EQ(c.state().status, VpnStatus::noServer);
    EXPECT_FALSE(c.state().connectedAt);
    EXPECT_TRUE(h.logged(
        QStringLiteral("Ядро остановилось (код 1): line 6 | line 7 | line 8 | line 9 | line 10")));
    // The first retry is due 5 s later, the first step of the back-off.
    EXPECT_EQ(h.time.nextDue(), 5s);
    h.advance(5s);
    EXPECT_EQ(c.state().status, VpnStatus::connected);
    // A second configuration shows that the retry started a new core.
    EXPECT_EQ(h.runner.configs.size(), 2u);
}

TEST(ControllerConnection, CoreStartFailureIsLoggedAndRetried) {
    Harness h;
    AppController& c = h.started();
    runTask(c.select(QStringLiteral("10.0.0.2:443")));
    // startError makes the fake runner fail to start. The attempt ends in noServer and the reason
    // is logged.
    h.runner.startError = "нет файла ядра";
    runTask(c.toggle());
    EXPECT_EQ(c.state().status, VpnStatus::noServer);
    EXPECT_TRUE(h.logged(QStringLiteral("Ядро не запустилось: нет файла ядра")));
}

// Failures written for the user stay on the screen; other failures only reach the log.
TEST(ControllerConnection, ARefusalWrittenForTheUserIsShownUntilTheNextAttempt) {
    Harness h;
    AppController& c = h.started();
    runTask(c.select(QStringLiteral("10.0.0.2:443")));
    const QString refusal = QStringLiteral("VPN уже используется другим пользователем системы");
    h.runner.startRefusal = refusal;
    runTask(c.toggle());
    EXPECT_EQ(c.state().status, VpnStatus::noServer);
    EXPECT_EQ(c.state().error, refusal);
    EXPECT_TRUE(h.logged(QStringLiteral("Ядро не запустилось: ") + refusal));

    // With the refusal gone, firing the pending retry connects and clears the message shown.
    h.runner.startRefusal.reset();
    h.advance(h.time.nextDue());
    EXPECT_EQ(c.state().status, VpnStatus::connected);
    EXPECT_FALSE(c.state().error);
}

TEST(ControllerConnection, FailureOutsideTheGuardedStartStillSchedulesARetry) {
    Harness h;
    AppController& c = h.started();
    // A plain std::runtime_error from the fetch is outside the guarded core start. It still ends
    // in noServer, keeps wantConnected and queues the 5 s retry.
    h.subscription = [](const QString&) -> SubscriptionInfo {
        throw std::runtime_error("unexpected");
    };
    runTask(c.toggle());
    EXPECT_EQ(c.state().status, VpnStatus::noServer);
    EXPECT_TRUE(c.wantConnected());
    EXPECT_TRUE(h.logged(QStringLiteral("Подключение не удалось: unexpected")));
    EXPECT_EQ(h.time.nextDue(), 5s);
}

TEST(ControllerConnection, OffLogsTheMegabytesOfTheLastConnection) {
    Harness h;
    AppController& c = h.started();
    runTask(c.select(QStringLiteral("10.0.0.1:443")));
    runTask(c.toggle());
    h.settle();
    // Megabytes are bytes divided by 1048576, shown with one decimal: 52428 bytes give 0.0499 and
    // print 0.0, while 13107200 bytes give exactly 12.5.
    h.runner.counters = ProxyTraffic{52428, 13107200};
    h.advance(2s);
    runTask(c.toggle());
    EXPECT_TRUE(
        h.logged(QStringLiteral("VPN выключен пользователем (получено 0.0 МБ, передано 12.5 МБ)")));
    EXPECT_EQ(c.state().status, VpnStatus::off);
    EXPECT_EQ(c.state().rx, 52428); // kept until the next connection
}

// ---------------------------------------------------------------------------------------------
// Servers and ping

TEST(ControllerServers, SelectingTheResolvedEntryWritesNothing) {
    Harness h;
    AppController& c = h.started();
    // Selecting auto writes no server file. Selecting a server stores its identity and logs its
    // name without the leading flag.
    runTask(c.select(QStringLiteral("auto")));
    EXPECT_FALSE(QFile::exists(h.serverStore.file()));
    runTask(c.select(QStringLiteral("10.0.0.2:443")));
    EXPECT_EQ(runTask(h.serverStore.read()), QStringLiteral("10.0.0.2:443"));
    EXPECT_TRUE(h.logged(QStringLiteral("Выбран сервер: Amsterdam")));
}

TEST(ControllerServers, SelectWhileConnectedReconnects) {
    Harness h;
    AppController& c = h.started();
    runTask(c.select(QStringLiteral("10.0.0.1:443")));
    runTask(c.toggle());
    h.settle();
    runTask(c.select(QStringLiteral("10.0.0.2:443")));
    h.settle();
    ASSERT_EQ(h.runner.configs.size(), 2u);
    // The new configuration holds only the chosen endpoint, because a fixed choice is not ordered
    // by latency.
    EXPECT_EQ(h.configEndpoints(1), QStringList({"10.0.0.2:443"}));
    EXPECT_EQ(h.runner.stops, 0); // IPv4 hosts: the runner's own stop-before-start applies
    EXPECT_EQ(c.state().status, VpnStatus::connected);
}

TEST(ControllerServers, PingAllMeasuresSharedEndpointsOnceAndTakesTheBest) {
    Harness h;
    AppController& c = h.started();
    h.latency = {{"10.0.0.1:443", 80}, {"10.0.0.3:8443", 45}};
    runTask(c.pingAll());
    // The three servers are measured in one latency test. The auto row takes the best time, 45 ms
    // from Helsinki, and the server with no answer gets -1.
    ASSERT_EQ(h.urlTests.size(), 1u);
    EXPECT_EQ(h.urlTests[0].size(), 3u);
    EXPECT_EQ(c.state().pings.value("auto"), 45);
    EXPECT_EQ(c.state().pings.value("10.0.0.2:443"), -1);
    EXPECT_FALSE(c.state().pinging);
    // The log lists every server by name in subscription order, with either its milliseconds or a
    // no-answer note.
    EXPECT_TRUE(h.logged(
        QStringLiteral("Тест пинга: Frankfurt 80 мс, Amsterdam нет ответа, Helsinki 45 мс")));
}

// ---------------------------------------------------------------------------------------------
// Account, purchases and messages

TEST(ControllerAccount, InputChecksComeBeforeAnyRequest) {
    Harness h;
    AppController& c = h.started();
    // An address that fails the check is refused before any request. A valid one with surrounding
    // spaces is trimmed and sent exactly once.
    EXPECT_EQ(runTask(c.requestCode(QStringLiteral("user@example"))),
              QStringLiteral("Укажите корректный email"));
    EXPECT_EQ(runTask(c.requestCode(QStringLiteral("  user@example.com "))), std::nullopt);
    EXPECT_EQ(h.api.codesSentTo.size(), 1);
    EXPECT_TRUE(h.logged(QStringLiteral("Код входа отправлен на us***@example.com")));
    // Five digits, a letter among the digits, or seven digits are all refused; only exactly six
    // digits pass.
    for (const char* code : {"12345", "12345a", "1234567"})
        EXPECT_EQ(runTask(c.loginWithCode(QStringLiteral("a@b.cd"), QString::fromLatin1(code))),
                  QStringLiteral("Введите 6 цифр из письма"));
    // maskEmail trims and lower-cases. A one-character local part is shown whole instead of
    // starred.
    EXPECT_EQ(AppController::maskEmail(QStringLiteral(" A@x.ru")), QStringLiteral("a@x.ru"));
}

TEST(ControllerAccount, BuyRefusesAnonymousTrialAndWatchesTheRenewal) {
    Harness h;
    h.emailStore.write(QStringLiteral("#anon"));
    AppController& c = h.started();
    h.api.onRenew = [](QString, int, bool) {
        return QUrl(QStringLiteral("https://pay.example/1"));
    };
    // A trial without an e-mail cannot buy: the prompt for an e-mail comes back and no payment
    // page opens.
    EXPECT_EQ(runTask(c.buy(30, true)), QStringLiteral("Сначала укажите почту"));
    EXPECT_TRUE(h.opened.empty());

    runTask(h.emailStore.write(QStringLiteral("user@example.com")));
    Harness h2;
    AppController& paid = h2.started();
    const QDateTime before = *paid.state().expireAt;
    // A second harness with a paid account reuses the payment URL answer.
    h2.api.onRenew = h.api.onRenew;
    EXPECT_EQ(runTask(paid.buy(90, false)), std::nullopt);
    ASSERT_EQ(h2.opened.size(), 1u);
    // After the payment page opens, the controller re-reads the subscription about once a minute:
    // two checks in 120 s.
    h2.advance(120s);
    EXPECT_EQ(paid.renewalChecks(), 2);
    h2.subscription = [&](const QString&) {
        return subscriptionWith({endpoint("10.0.0.1", 443, "A")}, before.addDays(90));
    };
    const int messageCalls = h2.api.messageCalls;
    // The third check sees the expiry moved by 90 days, fetches the messages again, and ends the
    // watch, so 600 more seconds add no checks.
    h2.advance(60s);
    EXPECT_EQ(paid.renewalChecks(), 3);
    EXPECT_GT(h2.api.messageCalls, messageCalls);
    h2.advance(600s);
    EXPECT_EQ(paid.renewalChecks(), 3); // the watch has ended
}

TEST(ControllerAccount, QuickTariffsPickThreeOrFallBackAndShareOneRequest) {
    Harness h;
    AppController& c = h.started();
    h.api.onTariffs = [] {
        // From 30, 90, 180 and 360 days the quick pick is 30, 90 and 360. Two callers that arrive
        // while the request is held share it, so there is a single tariff call.
        return std::vector<Tariff>{{30, 100}, {90, 200}, {180, 300}, {360, 400}};
    };
    Latch latch;
    h.api.tariffsLatch = &latch;
    auto first = c.quickTariffs();
    auto second = c.quickTariffs();
    latch.open();
    const auto a = runTask(std::move(first));
    const auto b = runTask(std::move(second));
    EXPECT_EQ(h.api.tariffCalls, 1);
    EXPECT_EQ(a, (std::vector<Tariff>{{30, 100}, {90, 200}, {360, 400}}));
    EXPECT_EQ(a, b);

    Harness h2;
    AppController& c2 = h2.started();
    // With fewer than three tariffs the fallback is returned and kept, so the next call neither
    // asks again nor uses the new full list.
    h2.api.onTariffs = [] { return std::vector<Tariff>{{30, 100}, {90, 200}}; };
    EXPECT_EQ(runTask(c2.quickTariffs()), AppController::fallbackTariffs());
    h2.api.onTariffs = [] { return std::vector<Tariff>{{30, 1}, {90, 2}, {360, 3}}; };
    EXPECT_EQ(runTask(c2.quickTariffs()), AppController::fallbackTariffs()); // kept
    EXPECT_EQ(h2.api.tariffCalls, 1);
}

// The tariff dialog may still wait when the program ends: its wait ends with the fallback.
TEST(ControllerAccount, QuickTariffsCallerGetsTheFallbackWhenTheControllerGoes) {
    Harness h;
    AppController& c = h.started();
    Latch latch;
    h.api.tariffsLatch = &latch;
    auto waiting = c.quickTariffs();
    h.settle();
    ASSERT_EQ(latch.waiting, 1);
    // Destroying the controller while the request is held must resolve the waiting task with the
    // fallback.
    h.controller.reset();
    EXPECT_EQ(runTask(std::move(waiting)), AppController::fallbackTariffs());
    // Opening the latch afterwards lets the orphaned request run to its end after the controller
    // is gone.
    latch.open();
    h.settle();
}

TEST(ControllerAccount, QuickTariffsGiveUpOnAHangingRequestAndDropItsLateAnswer) {
    Harness h;
    AppController& c = h.started();
    int answers = 0;
    h.api.onTariffs = [&answers] {
        ++answers;
        // The price of the 30-day tariff records which call answered. The later request answers
        // first (100); the abandoned one answers second (200). The kept list still showing 100
        // proves that the late answer was dropped.
        return std::vector<Tariff>{{30, 100 * answers}, {90, 200}, {360, 300}};
    };
    Latch never; // the first request hangs until the test lets it answer, long after its limit
    h.api.tariffsLatch = &never;
    auto first = c.quickTariffs();
    auto second = c.quickTariffs();
    // One second short of the limit both callers still wait; the last second releases both with
    // the fallback.
    h.advance(AppController::quickTariffsLimit - 1s);
    EXPECT_FALSE(first.isReady());
    EXPECT_FALSE(second.isReady());
    h.advance(1s);
    EXPECT_EQ(runTask(std::move(first), 2s), AppController::fallbackTariffs());
    EXPECT_EQ(runTask(std::move(second), 2s), AppController::fallbackTariffs());
    EXPECT_EQ(h.api.tariffCalls, 1);

    // Nothing was kept: the next caller asks again, and its answer is the one kept, even when
    // the abandoned request answers afterwards.
    Latch later;
    h.api.tariffsLatch = &later;
    auto third = c.quickTariffs();
    EXPECT_EQ(h.api.tariffCalls, 2);
    later.open();
    const std::vector<Tariff> fresh{{30, 100}, {90, 200}, {360, 300}};
    EXPECT_EQ(runTask(std::move(third), 2s), fresh);
    never.open();
    h.settle();
    EXPECT_EQ(answers, 2);
    EXPECT_EQ(runTask(c.quickTariffs(), 2s), fresh);
    EXPECT_EQ(h.api.tariffCalls, 2);
    // The settled request's time limit was cancelled: firing it now would change nothing.
    h.advance(AppController::quickTariffsLimit);
    EXPECT_EQ(runTask(c.quickTariffs(), 2s), fresh);
}

TEST(ControllerMessages, NotifiedOnceAcrossARestartAndDismissedForGood) {
    QTemporaryDir shared;
    AppMessage hello{QStringLiteral("m1"), QStringLiteral("Привет"), QStringLiteral("текст")};
    AppMessage renew{QStringLiteral("m2"), QStringLiteral("Продлите"), QString()};
    renew.action = QStringLiteral("renew");
    {
        Harness h;
        // Both controllers share one marks file, so the second start sees what the first one
        // wrote.
        h.messagesStore = FileChoiceStore(shared.filePath("messages.txt"));
        h.api.messageList = {hello, renew};
        AppController& c = h.started();
        ASSERT_EQ(h.notified.size(), 1u);
        EXPECT_EQ(h.notified[0].id, QStringLiteral("m1"));
        EXPECT_TRUE(h.logged(QStringLiteral("Сообщение с сервера: Привет")));
        EXPECT_EQ(c.shownMessages.size(), 2u);
        // Dismissing m1 adds a mark that hides it after the forced reload.
        EXPECT_EQ(c.bannerMessages().size(), 1u); // "renew" hides while the expiry is known
        runTask(c.dismissMessage(QStringLiteral("m1")));
        runTask(c.fetchMessages(true));
        EXPECT_EQ(c.shownMessages.size(), 1u);
    }
    // The marks file holds n:id for each message notified and d:id for each one dismissed, in the
    // order they happened.
    EXPECT_EQ(runTask(FileChoiceStore(shared.filePath("messages.txt")).read()),
              QStringLiteral("n:m1\nn:m2\nd:m1"));
    Harness again;
    again.messagesStore = FileChoiceStore(shared.filePath("messages.txt"));
    again.api.messageList = {hello, renew};
    AppController& c = again.started();
    // The second start finds both messages marked as notified, so it notifies nothing and shows
    // only m2.
    EXPECT_TRUE(again.notified.empty());
    EXPECT_EQ(c.shownMessages.size(), 1u);
}

TEST(ControllerMessages, MarksFileKeepsTheLastHundredLines) {
    Harness h;
    QStringList lines;
    // 60 notified marks plus 50 dismissed ones make 110 lines. Adding d:x makes 111, and keeping
    // the last 100 drops old0 to old10, so the file begins at old11.
    for (int i = 0; i < 60; ++i)
        lines << QStringLiteral("n:old%1").arg(i);
    for (int i = 0; i < 50; ++i)
        lines << QStringLiteral("d:gone%1").arg(i);
    runTask(h.messagesStore.write(lines.join('\n')));
    AppController& c = h.started();
    runTask(c.dismissMessage(QStringLiteral("x")));
    const QStringList saved = runTask(h.messagesStore.read())->split('\n');
    ASSERT_EQ(saved.size(), 100);
    EXPECT_EQ(saved.first(), QStringLiteral("n:old11"));
    EXPECT_EQ(saved.last(), QStringLiteral("d:x"));
}

// ---------------------------------------------------------------------------------------------
// Updates, autostart, diagnostics

TEST(ControllerUpdates, AutomaticUpdateNeverInterruptsATunnel) {
    Harness h;
    h.updater.onLatest = [] {
        return UpdateInfo{QStringLiteral("0.3.0"), QUrl(QStringLiteral("https://x/a.exe")), "ab"};
    };
    AppController& c = h.started();
    runTask(c.select(QStringLiteral("10.0.0.1:443")));
    runTask(c.toggle());
    h.settle();
    ASSERT_EQ(c.state().status, VpnStatus::connected);
    // By 20 s of virtual time the first automatic check has run and found the newer version. With
    // a tunnel up it only marks it available and installs nothing.
    h.advance(20s);
    EXPECT_EQ(c.updatePhase, UpdatePhase::available);
    EXPECT_EQ(h.updater.installs, 0);
    EXPECT_TRUE(h.logged(QStringLiteral("Доступна версия 0.3.0")));

    // Connecting (the core has not reported its start yet) is left alone too.
    runTask(c.toggle());
    // With reportStart off, the next attempt stays in connecting, which must also block an
    // automatic install.
    h.runner.reportStart = false;
    runTask(c.toggle());
    ASSERT_EQ(c.state().status, VpnStatus::connecting);
    runTask(c.checkUpdate(true));
    EXPECT_EQ(h.updater.installs, 0);

    // Once switched off, the forced automatic check installs.
    runTask(c.toggle());
    runTask(c.checkUpdate(true));
    EXPECT_EQ(h.updater.installs, 1); // off: installs
}

TEST(ControllerUpdates, ManualCheckLogsUpToDateAndFailuresShowTheFixedText) {
    Harness h;
    // "0" in the auto-update store turns automatic updates off at start.
    h.autoUpdateStore.write(QStringLiteral("0"));
    h.updater.onLatest = [] {
        return UpdateInfo{QStringLiteral("0.2.15"), QUrl(QStringLiteral("https://x/a.zip")), "ab"};
    };
    AppController& c = h.started();
    EXPECT_FALSE(c.autoUpdate);
    runTask(c.checkUpdate());
    EXPECT_EQ(c.updatePhase, UpdatePhase::upToDate);
    // A latest version equal to the running one gives upToDate and logs the version found.
    EXPECT_TRUE(h.logged(QStringLiteral("Обновлений нет (последняя 0.2.15)")));
    h.updater.onLatest = []() -> std::optional<UpdateInfo> { throw std::runtime_error("bad"); };
    runTask(c.checkUpdate());
    EXPECT_EQ(c.updatePhase, UpdatePhase::error);
    // A thrown check shows a fixed text instead of the exception's message.
    EXPECT_EQ(c.updateError, QStringLiteral("Не удалось проверить обновления"));
}

TEST(ControllerAutostart, SecondToggleWhileBusyReturnsAtOnce) {
    Harness h;
    AppController& c = h.started();
    Latch latch;
    h.autostart.setLatch = &latch;
    // The first call waits on the latch with autostartBusy set. A second call during that wait
    // returns without reaching the fake, so only one set call is made.
    auto first = c.setAutostart(true);
    EXPECT_TRUE(c.autostartBusy);
    runTask(c.setAutostart(false));
    EXPECT_EQ(h.autostart.setCalls, 1);
    latch.open();
    runTask(std::move(first));
    EXPECT_TRUE(c.autostartEnabled);
    EXPECT_FALSE(c.autostartBusy);
    EXPECT_TRUE(h.logged(QStringLiteral("Автозапуск включён")));
}

TEST(ControllerDiagnostics, SummaryWithoutAKey) {
    Harness h;
    AppController& c = h.started(std::nullopt);
    // The summary is framed by a titled header and a closing row of 32 equals signs, with 22 lines
    // in all; missing values show a dash or "no".
    const QStringList lines = c.configSummary().split('\n');
    EXPECT_EQ(lines.first(), QStringLiteral("========= КОНФИГУРАЦИЯ ========="));
    EXPECT_THAT(lines, testing::Contains(QStringLiteral("Ключ: нет")));
    EXPECT_THAT(lines, testing::Contains(QStringLiteral("Почта: —")));
    EXPECT_THAT(lines, testing::Contains(QStringLiteral("Статус: noKey")));
    EXPECT_THAT(lines, testing::Contains(QStringLiteral("Сервер: —")));
    EXPECT_THAT(lines, testing::Contains(QStringLiteral("Серверов в подписке: 0")));
    EXPECT_EQ(lines.last(), QString(32, '='));
    EXPECT_EQ(lines.size(), 22);
}

// ---------------------------------------------------------------------------------------------
// Overlapping actions: what a second action, a key change or a logout does to one in flight

namespace {

// Starts the controller connected to the Frankfurt entry (an IPv4 host, no latency test).
AppController& connectedTo(Harness& h, const QString& entry = QStringLiteral("10.0.0.1:443")) {
    AppController& c = h.started();
    runTask(c.select(entry));
    runTask(c.toggle());
    h.settle();
    // EXPECT rather than ASSERT, because the ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(c.state().status, VpnStatus::connected);
    return c;
}

// A plain function, so it can be assigned directly to h.subscription.
SubscriptionInfo expiredAnswer(const QString&) {
    return failWith(SubscriptionError::expired);
}

} // namespace

TEST(ControllerOverlap, ControllerGoneWhileTheFirstRequestIsHeldEndsInitQuietly) {
    Harness h;
    Latch goAhead;
    h.firstRequestLatch = &goAhead;
    h.keyStore.key = QStringLiteral("key12345");
    // init() is held at the go-ahead, then the controller is destroyed and the latch opened.
    // init() must end without fetching or asking for messages.
    auto init = h.make().init();
    h.settle();
    ASSERT_EQ(goAhead.waiting, 1);
    h.controller.reset();
    goAhead.open();
    runTask(std::move(init));
    EXPECT_TRUE(h.fetchedKeys.isEmpty());
    EXPECT_EQ(h.api.messageCalls, 0);
}

// A login finished while the first request is held: the held start then refreshes the new
// key, not the one it read.
TEST(ControllerOverlap, LoginWhileTheFirstRequestIsHeldRefreshesTheNewKey) {
    Harness h;
    Latch goAhead;
    h.firstRequestLatch = &goAhead;
    h.keyStore.key = QStringLiteral("key12345");
    AppController& c = h.make();
    auto init = c.init();
    h.settle();
    ASSERT_EQ(goAhead.waiting, 1);
    EXPECT_FALSE(
        runTask(c.setKey(QStringLiteral("newkey678"), false, QStringLiteral("user@example.com"))));
    goAhead.open();
    runTask(std::move(init));
    EXPECT_EQ(h.fetchedKeys,
              QStringList({QStringLiteral("newkey678"), QStringLiteral("newkey678")}));
    EXPECT_EQ(c.state().maskedKey, QString::fromUtf8("••••y678"));
}

TEST(ControllerOverlap, RefreshOfTheOldKeyIsDroppedAfterALogout) {
    Harness h;
    AppController& c = h.started();
    Latch latch;
    h.fetchLatch = &latch;
    // The refresh of the old key is held after being recorded. The logout that follows must win,
    // whatever that answer holds.
    auto refresh = c.refresh(); // the old key's answer is on its way
    ASSERT_EQ(latch.waiting, 1);
    runTask(c.removeKey());
    latch.open();
    runTask(std::move(refresh));
    EXPECT_EQ(c.state().status, VpnStatus::noKey);
    EXPECT_TRUE(c.state().servers.empty());
    EXPECT_FALSE(c.state().expireAt);
    EXPECT_FALSE(c.subscription());
}

TEST(ControllerOverlap, OldKeysExpiredAnswerLeavesTheNewAccountAlone) {
    Harness h;
    AppController& c = h.started();
    runTask(c.select(QStringLiteral("10.0.0.1:443")));
    Latch latch;
    h.fetchLatch = &latch;
    const auto servers = h.subscription;
    // Only the old key's refresh answers expired. The new key answers with the usual servers, so
    // the new account can connect while the old answer is still held.
    h.subscription = [servers](const QString& key) {
        return key == QStringLiteral("key12345") ? expiredAnswer(key) : servers(key);
    };
    auto refresh = c.refresh();
    ASSERT_EQ(latch.waiting, 1);
    EXPECT_EQ(runTask(c.setKey(QStringLiteral("newkey99"))), std::nullopt);
    runTask(c.toggle());
    h.settle();
    ASSERT_EQ(c.state().status, VpnStatus::connected);
    latch.open();
    runTask(std::move(refresh));
    h.settle();
    // The old key's expired answer, arriving after the switch, must not stop the new account's
    // tunnel or show an error.
    EXPECT_EQ(c.state().status, VpnStatus::connected);
    EXPECT_FALSE(c.state().error);
    EXPECT_TRUE(h.runner.running);
    EXPECT_TRUE(c.wantConnected());
}

TEST(ControllerOverlap, PowerPressDuringALogoutLeavesNoCoreBehind) {
    Harness h;
    AppController& c = connectedTo(h);
    Latch stop;
    h.runner.stopLatch = &stop;
    // removeKey waits inside the runner's stop. The power press that comes in between must not
    // bring a core back after the logout finishes.
    auto logout = c.removeKey(); // waits for the core to stop
    ASSERT_EQ(stop.waiting, 1);
    runTask(c.toggle()); // the user presses the power button meanwhile
    stop.open();
    runTask(std::move(logout));
    h.settle();
    EXPECT_EQ(c.state().status, VpnStatus::noKey);
    EXPECT_FALSE(c.accessKey());
    EXPECT_FALSE(c.wantConnected());
    EXPECT_FALSE(h.runner.running);
    // No 2 s traffic poll is left running.
    EXPECT_EQ(h.time.periodicCount(2s), 0);
}

TEST(ControllerOverlap, SecondPressDuringTheStopNeverShowsOffWhileACoreComesUp) {
    Harness h;
    AppController& c = connectedTo(h);
    h.runner.reportStart = false;
    Latch stop;
    h.runner.stopLatch = &stop;
    // The off press waits in the stop. The on press arrives meanwhile, and its core does not
    // report a start yet.
    auto off = c.toggle();
    ASSERT_EQ(stop.waiting, 1);
    runTask(c.toggle()); // on again before the stop has finished
    std::vector<VpnStatus> seen;
    // Connected only after the second press, so only the changes caused by finishing the stop are
    // collected.
    QObject::connect(&c, &AppController::changed, [&] { seen.push_back(c.state().status); });
    stop.open();
    runTask(std::move(off));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), VpnStatus::off), 0);
    EXPECT_EQ(c.state().status, VpnStatus::connecting);
    h.runner.reportStarted();
    EXPECT_EQ(c.state().status, VpnStatus::connected);
}

TEST(ControllerOverlap, AnEarlierKeyRequestNeverReplacesALaterOne) {
    // The trial asked for at first start is still loading when the e-mail login finishes.
    {
        Harness h;
        h.api.onTrial = [] { return LoginResult{true, QStringLiteral("trial9876")}; };
        h.api.onLogin = [](QString, QString) {
            return LoginResult{false, QStringLiteral("mailkey77")};
        };
        Latch latch;
        h.fetchLatch = &latch;
        // The trial key's fetch is held, so the trial is still loading when the e-mail login
        // completes.
        h.heldKey = QStringLiteral("trial9876");
        AppController& c = h.started(std::nullopt);
        ASSERT_EQ(latch.waiting, 1);
        EXPECT_EQ(
            runTask(c.loginWithCode(QStringLiteral("user@example.com"), QStringLiteral("123456"))),
            std::nullopt);
        latch.open();
        // The login's screen already cleared trialStarting; wait for the trial's own answer to
        // arrive and be dropped, so it never runs on after the controller is gone.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return latch.waiting == 0 &&
                   h.logged(QStringLiteral("Ключ ") + maskKey(QStringLiteral("trial9876")) +
                            QStringLiteral(" не применён: ключ уже сменён"));
        }));
        EXPECT_FALSE(c.state().trialStarting);
        EXPECT_EQ(c.accessKey(), QStringLiteral("mailkey77"));
        EXPECT_EQ(h.keyStore.key, QStringLiteral("mailkey77"));
        EXPECT_EQ(c.state().email, QStringLiteral("user@example.com"));
        EXPECT_FALSE(c.state().anon);
        EXPECT_EQ(runTask(h.emailStore.read()), QStringLiteral("user@example.com"));
        EXPECT_FALSE(h.logged(QStringLiteral("Пробный день без входа выдан")));
    }
    // Two pasted keys: the one asked for last stays, whichever answer came last.
    {
        Harness h;
        AppController& c = h.started();
        Latch latch;
        h.fetchLatch = &latch;
        h.heldKey = QStringLiteral("first111");
        // The first pasted key is held at its fetch while the second one completes. When the first
        // is released it still returns success, but the second key stays.
        auto first = c.setKey(QStringLiteral("first111"));
        EXPECT_EQ(runTask(c.setKey(QStringLiteral("second22"))), std::nullopt);
        latch.open();
        EXPECT_EQ(runTask(std::move(first)), std::nullopt);
        EXPECT_EQ(c.accessKey(), QStringLiteral("second22"));
        EXPECT_EQ(h.keyStore.key, QStringLiteral("second22"));
        EXPECT_EQ(c.state().maskedKey, QString::fromUtf8("••••nd22"));
    }
}

TEST(ControllerOverlap, CoreStartedFromAReplacedCoreIsIgnored) {
    Harness h;
    AppController& c = h.started();
    runTask(c.select(QStringLiteral("10.0.0.1:443")));
    // The fake runner now waits for reportStarted() calls instead of reporting a start on its own.
    h.runner.reportStart = false;
    runTask(c.toggle());
    ASSERT_EQ(c.state().status, VpnStatus::connecting);
    Latch latch;
    h.fetchLatch = &latch;
    // The reselect is a newer attempt, held at its subscription fetch. From this point the
    // Frankfurt core's start report is stale, so status stays connecting with no connected time.
    auto reselect = c.select(QStringLiteral("10.0.0.2:443")); // a newer attempt, refreshing
    h.runner.reportStarted();                                 // the Frankfurt core is up
    EXPECT_EQ(c.state().status, VpnStatus::connecting);
    EXPECT_FALSE(c.state().connectedAt);
    latch.open();
    runTask(std::move(reselect));
    ASSERT_EQ(h.runner.configs.size(), 2u);
    // Only the report from the core the reselect started connects.
    h.runner.reportStarted(); // the Amsterdam core
    EXPECT_EQ(c.state().status, VpnStatus::connected);
}

TEST(ControllerOverlap, TrafficFiguresOfAReplacedCoreAreIgnored) {
    Harness h;
    AppController& c = connectedTo(h);
    Latch latch;
    h.runner.trafficLatch = &latch;
    h.runner.counters = ProxyTraffic{900000, 400000};
    // The poll reads large counters from the Frankfurt core and then waits on the latch. The
    // counters are cleared before the switch, so any non-zero figure afterwards could only come
    // from the old poll.
    h.advance(2s); // the poll asks the Frankfurt core and waits
    ASSERT_EQ(latch.waiting, 1);
    h.runner.counters.reset();
    runTask(c.select(QStringLiteral("10.0.0.2:443")));
    h.settle();
    ASSERT_EQ(c.state().status, VpnStatus::connected);
    latch.open();
    h.settle();
    EXPECT_EQ(c.state().rx, 0);
    EXPECT_EQ(c.state().tx, 0);
}

TEST(ControllerOverlap, LogoutKeyChangeAndExpiryEndThePollAndTheRetry) {
    // Logout, a key change and an expired refresh must each end both the 2 s traffic poll and a
    // pending retry.
    const std::vector<std::pair<const char*, std::function<void(Harness&, AppController&)>>> cases{
        {"logout", [](Harness&, AppController& c) { runTask(c.removeKey()); }},
        {"key change",
         [](Harness&, AppController& c) {
             EXPECT_EQ(runTask(c.setKey(QStringLiteral("other999"))), std::nullopt);
         }},
        {"expired",
         [](Harness& h, AppController& c) {
             h.subscription = expiredAnswer;
             runTask(c.refresh());
         }},
    };
    for (const auto& [name, action] : cases) {
        SCOPED_TRACE(name);
        {
            Harness h;
            AppController& c = connectedTo(h);
            ASSERT_EQ(h.time.periodicCount(2s), 1);
            action(h, c);
            EXPECT_EQ(h.time.periodicCount(2s), 0);
            EXPECT_FALSE(h.runner.running);
            EXPECT_FALSE(c.wantConnected());
        }
        {
            Harness h;
            AppController& c = connectedTo(h);
            h.runner.exitCore(1, QStringLiteral("boom"));
            ASSERT_EQ(c.state().status, VpnStatus::noServer);
            // The count before the action includes the pending retry. The action must remove
            // exactly that one timer.
            const int oneShots = h.time.singleShotCount();
            action(h, c);
            EXPECT_EQ(h.time.singleShotCount(), oneShots - 1); // the retry is gone
            const int configs = h.runner.configs.size();
            // 61 s is longer than the longest back-off step, so a surviving retry would have
            // started a new configuration.
            h.advance(61s);
            EXPECT_EQ(h.runner.configs.size(), configs);
        }
    }
}

TEST(ControllerOverlap, EachAwaitOfAnAttemptChecksThatItIsStillCurrent) {
    // The user switches off while the attempt waits at each step in turn.
    const std::vector<std::pair<const char*, Latch * Harness::*>> steps{
        {"subscription", &Harness::fetchLatch},
        {"geo data", &Harness::geoLatch},
        {"name lookup", &Harness::resolveLatch},
        {"latency test", &Harness::urlTestLatch},
    };
    for (const auto& [name, member] : steps) {
        SCOPED_TRACE(name);
        Harness h;
        AppController& c = h.started();
        h.latency = {{"10.0.0.1:443", 50}};
        Latch latch;
        h.*member = &latch;
        auto attempt = c.toggle();
        ASSERT_EQ(latch.waiting, 1);
        runTask(c.toggle());
        latch.open();
        runTask(std::move(attempt));
        h.settle();
        EXPECT_TRUE(h.runner.configs.empty());
        EXPECT_EQ(c.state().status, VpnStatus::off);
        EXPECT_EQ(h.time.singleShotCount(), 1); // only the first update check
    }
}

TEST(ControllerConnection, RunningCoreStopsBeforeAnAutomaticOrHostNameConnect) {
    {
        Harness h;
        AppController& c = connectedTo(h);
        // Switching to auto runs a latency test. The running core is stopped first, so the test
        // records that no core was running.
        h.latency = {{"10.0.0.2:443", 40}};
        runTask(c.select(QStringLiteral("auto")));
        h.settle();
        EXPECT_EQ(h.runner.stops, 1);
        EXPECT_THAT(h.runningAtUrlTest, ElementsAre(false));
        EXPECT_EQ(c.state().status, VpnStatus::connected);
    }
    {
        Harness h;
        const QDateTime expiry = h.time.now().addDays(20);
        h.subscription = [expiry](const QString&) {
            return subscriptionWith({endpoint("10.0.0.1", 443, "🇩🇪 Frankfurt"),
                                     endpoint("de2.example.net", 443, "🇩🇪 Berlin")},
                                    expiry);
        };
        // The host name maps to an address. The new configuration carries that address, and the
        // core was stopped before the lookup.
        h.addresses = {{"de2.example.net", "10.0.0.9"}};
        AppController& c = connectedTo(h);
        ASSERT_EQ(h.runner.stops, 0);
        runTask(c.select(QStringLiteral("de2.example.net:443")));
        h.settle();
        EXPECT_EQ(h.runner.stops, 1);
        EXPECT_EQ(h.runningAtResolve.back(), false);
        EXPECT_EQ(h.configEndpoints(1), QStringList({"10.0.0.9:443"}));
        EXPECT_EQ(c.state().status, VpnStatus::connected);
    }
}

TEST(ControllerConnection, CoreThatNeverReportsItsStartIsStoppedAfterThirtySeconds) {
    Harness h;
    AppController& c = h.started();
    runTask(c.select(QStringLiteral("10.0.0.1:443")));
    h.runner.reportStart = false;
    runTask(c.toggle());
    // 29 s still shows connecting; at 30 s the silent core is stopped, noServer is shown and the
    // timeout is logged.
    h.advance(29s);
    EXPECT_EQ(c.state().status, VpnStatus::connecting);
    h.advance(1s);
    EXPECT_EQ(c.state().status, VpnStatus::noServer);
    EXPECT_FALSE(h.runner.running);
    EXPECT_EQ(h.runner.stops, 1);
    EXPECT_TRUE(h.logged(QStringLiteral("Ядро не сообщило о запуске за 30 с")));
    // A start report from the stopped core arrives too late and changes nothing.
    h.runner.reportStarted(); // too late: that core is gone
    EXPECT_EQ(c.state().status, VpnStatus::noServer);

    h.runner.reportStart = true;
    // The first retry 5 s later starts a second core that reports normally. A further 60 s with no
    // change shows that the start timeout was cancelled.
    h.advance(5s); // the first retry
    EXPECT_EQ(h.runner.configs.size(), 2u);
    EXPECT_EQ(c.state().status, VpnStatus::connected);
    h.advance(60s);
    EXPECT_EQ(c.state().status, VpnStatus::connected); // no watch left over
}

// ---------------------------------------------------------------------------------------------
// Failures that must leave the screen right

TEST(ControllerKeys, KeyWriteFailureChangesNothing) {
    Harness h;
    AppController& c = connectedTo(h);
    // The key store's write throws StoreError. The state, the running tunnel and the traffic poll
    // must stay exactly as they were before setKey.
    h.keyStore.failWrite = true;
    EXPECT_THROW(runTask(c.setKey(QStringLiteral("other999"))), StoreError);
    EXPECT_EQ(c.state().status, VpnStatus::connected);
    EXPECT_EQ(c.state().maskedKey, QString::fromUtf8("••••2345"));
    EXPECT_EQ(c.accessKey(), QStringLiteral("key12345"));
    EXPECT_TRUE(c.wantConnected());
    EXPECT_TRUE(h.runner.running);
    EXPECT_EQ(h.runner.stops, 0);
    EXPECT_EQ(h.keyStore.key, QStringLiteral("key12345"));
    EXPECT_EQ(h.time.periodicCount(2s), 1);

    // The same key, written, ends the tunnel and shows the new account switched off.
    h.keyStore.failWrite = false;
    // Moving the clock 600 s makes the refresh time differ from the start, so the summary line
    // shows that this setKey updated it.
    h.time.advance(600s);
    EXPECT_EQ(runTask(c.setKey(QStringLiteral("other999"))), std::nullopt);
    EXPECT_EQ(c.state().status, VpnStatus::off);
    EXPECT_FALSE(h.runner.running);
    EXPECT_FALSE(c.wantConnected());
    // The summary shows when the new account's subscription was read.
    EXPECT_THAT(c.configSummary().split('\n'),
                testing::Contains(QStringLiteral("Подписка обновлена: ") +
                                  h.time.now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
}

TEST(ControllerAccount, SendCodeErrorIsReturnedAndLogged) {
    Harness h;
    AppController& c = h.started();
    // The service's error text is returned to the caller as it stands and logged with the
    // code-not-sent prefix.
    h.api.sendCodeError = AppApiError(QStringLiteral("Слишком много попыток"));
    EXPECT_EQ(runTask(c.requestCode(QStringLiteral("user@example.com"))),
              QStringLiteral("Слишком много попыток"));
    EXPECT_TRUE(h.api.codesSentTo.isEmpty());
    EXPECT_TRUE(h.logged(QStringLiteral("Код входа не отправлен: Слишком много попыток")));
}

TEST(ControllerAccount, LoadTariffsGivesTheListOrTheServiceMessage) {
    Harness h;
    AppController& c = h.started();
    const std::vector<Tariff> list{{30, 100}, {90, 200}, {180, 300}, {360, 400}};
    h.api.onTariffs = [list] { return list; };
    // loadTariffs asks the API on every call and keeps nothing, unlike quickTariffs.
    for (int i = 0; i < 3; ++i) { // the tariff dialog asks every time it opens
        const AppController::TariffsResult result = runTask(c.loadTariffs());
        EXPECT_FALSE(result.error);
        EXPECT_EQ(result.tariffs, list);
    }
    h.api.onTariffs = []() -> std::vector<Tariff> {
        throw AppApiError(QStringLiteral("Сервер недоступен"));
    };
    // A failure returns the service's message with an empty list.
    const AppController::TariffsResult failed = runTask(c.loadTariffs());
    EXPECT_EQ(failed.error, QStringLiteral("Сервер недоступен"));
    EXPECT_TRUE(failed.tariffs.empty());
}

TEST(ControllerMessages, AnIdWithALineBreakIsNeverWrittenToTheMarks) {
    Harness h;
    // The first id contains a line break followed by a dismiss mark. Such a message is dropped
    // from the list and never written, so it cannot add a forged d:m2 line.
    AppMessage forged{QStringLiteral("m1\nd:m2"), QStringLiteral("Подделка"), QString()};
    AppMessage honest{QStringLiteral("m2"), QStringLiteral("Привет"), QString()};
    h.api.messageList = {forged, honest};
    AppController& c = h.started();
    ASSERT_EQ(c.shownMessages.size(), 1u);
    EXPECT_EQ(c.shownMessages[0].id, QStringLiteral("m2"));
    // A dismiss id with a CR LF is not written either, so the file keeps only n:m2.
    runTask(c.dismissMessage(QStringLiteral("x\r\nd:m2")));
    EXPECT_EQ(runTask(h.messagesStore.read()), QStringLiteral("n:m2"));
    runTask(c.fetchMessages(true));
    EXPECT_EQ(c.shownMessages.size(), 1u); // "m2" was never dismissed
}

TEST(ControllerAutostart, FailureIsLoggedOnceWithItsOwnPrefix) {
    Harness h;
    AppController& c = h.started();
    h.autostart.failSet = true;
    runTask(c.setAutostart(true));
    EXPECT_FALSE(c.autostartEnabled);
    EXPECT_FALSE(c.autostartBusy);
    EXPECT_TRUE(h.logged(QStringLiteral("Автозапуск: отказано")));
    // The failure is logged once, and the autostart prefix is not repeated inside the message.
    EXPECT_FALSE(h.logMessages().join('\n').contains(QStringLiteral("Автозапуск: Автозапуск")));
}

// ---------------------------------------------------------------------------------------------
// Updates and the tunnel

namespace {
// A version newer than the running build, for the install tests.
UpdateInfo newerVersion() {
    return UpdateInfo{QStringLiteral("0.3.0"), QUrl(QStringLiteral("https://x/a.exe")), "ab"};
}
} // namespace

TEST(ControllerUpdates, InstallStopsTheTunnelThroughTheControllerAndBringsItBackOnFailure) {
    Harness h;
    h.updater.onLatest = [] { return newerVersion(); };
    AppController& c = connectedTo(h);
    runTask(c.checkUpdate());
    ASSERT_EQ(c.updatePhase, UpdatePhase::available);
    // The updater stops the tunnel through stopForUpdate, so the controller sees the stop. The
    // handover then fails.
    h.updater.stopCore = [&c] { return c.stopForUpdate(); };
    h.updater.handoverError = QStringLiteral("Установщик не запустился");
    std::vector<double> progress;
    h.updater.onInstall = [](std::function<void(double)> report) {
        report(0.5);
        report(1.0);
    };
    std::vector<VpnStatus> seen;
    // Records every status, plus the progress shown while the phase is downloading.
    QObject::connect(&c, &AppController::changed, [&] {
        seen.push_back(c.state().status);
        if (c.updatePhase == UpdatePhase::downloading)
            progress.push_back(c.updateProgress);
    });
    runTask(c.installUpdate());
    EXPECT_THAT(progress, testing::IsSupersetOf({0.5, 1.0}));
    EXPECT_NE(std::find(seen.begin(), seen.end(), VpnStatus::off), seen.end());
    EXPECT_EQ(c.updatePhase, UpdatePhase::error);
    EXPECT_EQ(c.updateError, QStringLiteral("Не удалось установить обновление"));
    EXPECT_TRUE(h.logged(QStringLiteral("Установка обновления 0.3.0: Установщик не запустился")));
    h.settle();
    // After the failed handover the tunnel is restored with a new core, and no resume mark is left
    // for the next start.
    EXPECT_EQ(c.state().status, VpnStatus::connected); // the tunnel is back
    EXPECT_EQ(h.runner.configs.size(), 2u);
    EXPECT_FALSE(runTask(h.resumeStore.read())); // no mark left for the next start

    // A download that fails leaves the tunnel alone.
    h.updater.onInstall = [](std::function<void(double)>) {
        // A failed download never reached stopCore, so the tunnel is neither stopped nor
        // restarted.
        throw UpdateError(QStringLiteral("Контрольная сумма не совпала"));
    };
    const int stops = h.runner.stops;
    runTask(c.installUpdate());
    EXPECT_EQ(c.updatePhase, UpdatePhase::error);
    EXPECT_EQ(h.runner.stops, stops);
    EXPECT_EQ(c.state().status, VpnStatus::connected);
}

TEST(ControllerUpdates, InstallWhileConnectedConnectsOnTheNextStartOnce) {
    QTemporaryDir shared;
    // All three harnesses share the resume mark file, standing for one install and the two starts
    // after it.
    const QString markFile = shared.filePath("resume.txt");
    {
        Harness h;
        h.resumeStore = FileChoiceStore(markFile);
        h.updater.onLatest = [] { return newerVersion(); };
        AppController& c = connectedTo(h);
        runTask(c.checkUpdate());
        h.updater.stopCore = [&c] { return c.stopForUpdate(); };
        runTask(c.installUpdate());
        EXPECT_TRUE(h.updater.handedOver);
        EXPECT_FALSE(h.runner.running);
        EXPECT_EQ(c.state().status, VpnStatus::off);
        // Installing while connected writes "1" as the mark and leaves the tunnel off.
        EXPECT_EQ(runTask(h.resumeStore.read()), QStringLiteral("1"));
    }
    {
        Harness h; // the new build's first start
        h.resumeStore = FileChoiceStore(markFile);
        h.latency = {{"10.0.0.1:443", 30}};
        AppController& c = h.started();
        // The first start after the install connects by itself and removes the mark.
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return c.state().status == VpnStatus::connected; }));
        EXPECT_FALSE(runTask(h.resumeStore.read()));
    }
    {
        Harness h; // the start after that stays off
        h.resumeStore = FileChoiceStore(markFile);
        AppController& c = h.started();
        h.settle();
        // With the mark gone, the following start stays off.
        EXPECT_EQ(c.state().status, VpnStatus::off);
        EXPECT_FALSE(c.wantConnected());
    }
}

TEST(ControllerUpdates, AutomaticInstallWaitsWhileARetryIsPending) {
    Harness h;
    h.updater.onLatest = [] { return newerVersion(); };
    h.subscription = [](const QString&) -> SubscriptionInfo {
        return failWith(SubscriptionError::network);
    };
    AppController& c = h.started();
    // A failing subscription leaves a retry pending. The automatic check must then only mark the
    // update available.
    runTask(c.toggle());
    ASSERT_EQ(c.state().status, VpnStatus::noServer);
    runTask(c.checkUpdate(true));
    EXPECT_EQ(c.updatePhase, UpdatePhase::available);
    EXPECT_EQ(h.updater.installs, 0);
}

TEST(ControllerUpdates, FirstAutomaticCheckHonoursASwitchTurnedOffMeanwhile) {
    Harness h;
    AppController& c = h.started();
    ASSERT_TRUE(c.autoUpdate);
    // At 5 s the first automatic check has not run yet. Turning the switch off then means it is
    // skipped when its timer fires.
    h.advance(5s);
    runTask(c.setAutoUpdate(false));
    h.advance(20s);
    EXPECT_EQ(h.updater.checks, 0);
}

// ---------------------------------------------------------------------------------------------
// Leak protection

namespace {

// A controller with a leak guard, connected to the first server.
AppController& protectedAndConnected(Harness& h) {
    h.guardLeaks = true;
    return connectedTo(h);
}

} // namespace

TEST(ControllerLeakProtection, HeldFromTheFirstAttemptThroughACrashAndTheBackOff) {
    Harness h;
    h.guardLeaks = true;
    AppController& c = h.started();
    EXPECT_EQ(c.protection(), Protection::off);
    runTask(c.select(QStringLiteral("10.0.0.1:443")));
    // The policy is in before the attempt shows (and before its core starts).
    std::vector<bool> installedWhileConnecting;
    // Records whether the policy was installed each time connecting is shown. One false entry
    // would mean the attempt showed before the policy was in.
    QObject::connect(&c, &AppController::changed, [&] {
        if (c.state().status == VpnStatus::connecting)
            installedWhileConnecting.push_back(h.leakGuard.installed);
    });
    runTask(c.toggle());
    h.settle();
    ASSERT_EQ(c.state().status, VpnStatus::connected);
    EXPECT_FALSE(installedWhileConnecting.empty());
    EXPECT_EQ(std::count(installedWhileConnecting.begin(), installedWhileConnecting.end(), false),
              0);
    EXPECT_TRUE(h.leakGuard.installed);
    EXPECT_FALSE(h.leakGuard.lanAllowed);
    EXPECT_EQ(c.protection(), Protection::on);
    EXPECT_EQ(h.leakGuard.coreStarts, 1);
    EXPECT_TRUE(h.logged(QStringLiteral("Защита от утечек включена")));

    // The core dies: the policy stays and everything but the core is blocked until it is back.
    h.runner.exitCore(1, QStringLiteral("panic"));
    EXPECT_EQ(c.state().status, VpnStatus::noServer);
    EXPECT_EQ(c.protection(), Protection::blocking);
    // At 4 s the 5 s retry has not fired and the policy is still blocking; the second that follows
    // reconnects.
    h.advance(4s);
    EXPECT_TRUE(h.leakGuard.installed);
    EXPECT_EQ(c.protection(), Protection::blocking);
    h.advance(1s);
    ASSERT_EQ(c.state().status, VpnStatus::connected);
    EXPECT_EQ(c.protection(), Protection::on);
    // Told about the new core's adapter; never taken down or installed again meanwhile.
    EXPECT_EQ(h.leakGuard.coreStarts, 2);
    // The returning core is only reported to the guard (coreStarts 2). The policy was installed
    // once and never removed.
    EXPECT_EQ(h.leakGuard.protects, 1);
    EXPECT_EQ(h.leakGuard.unprotects, 0);
}

TEST(ControllerLeakProtection, RemovedOnlyByTheWaysOutOfTheTunnel) {
    struct Case {
        const char* name;
        std::function<void(Harness&, AppController&)> act;
    };
    // Switching off, logging out, quitting and an expired subscription each remove the policy
    // once, and the following 120 s install nothing again.
    const std::vector<Case> cases = {
        {"switched off", [](Harness&, AppController& c) { runTask(c.toggle()); }},
        {"logout", [](Harness&, AppController& c) { runTask(c.removeKey()); }},
        {"quit", [](Harness&, AppController& c) { runTask(c.endProtection()); }},
        {"subscription ended",
         [](Harness& h, AppController& c) {
             h.subscription = expiredAnswer;
             runTask(c.refresh());
         }},
    };
    for (const Case& way : cases) {
        SCOPED_TRACE(way.name);
        Harness h;
        AppController& c = protectedAndConnected(h);
        ASSERT_TRUE(h.leakGuard.installed);
        way.act(h, c);
        h.settle();
        EXPECT_FALSE(h.leakGuard.installed);
        EXPECT_EQ(h.leakGuard.unprotects, 1);
        EXPECT_EQ(c.protection(), Protection::off);
        EXPECT_TRUE(h.logged(QStringLiteral("Защита от утечек выключена")));
        // Nothing comes back by itself afterwards.
        h.advance(120s);
        EXPECT_FALSE(h.leakGuard.installed);
        EXPECT_EQ(h.leakGuard.protects, 1);
    }
}

TEST(ControllerLeakProtection, AFailedInstallIsLoggedAndShownAsOffWhileTheTunnelWorks) {
    Harness h;
    h.guardLeaks = true;
    // The guard's install fails. The tunnel still connects, protection shows off, and the failure
    // is logged.
    h.leakGuard.failure = QStringLiteral("nft: операция не разрешена");
    AppController& c = connectedTo(h);
    EXPECT_EQ(c.state().status, VpnStatus::connected);
    EXPECT_EQ(c.protection(), Protection::off);
    EXPECT_TRUE(
        h.logged(QStringLiteral("Защита от утечек не включена: nft: операция не разрешена")));
    EXPECT_FALSE(h.logged(QStringLiteral("Защита от утечек включена")));
    EXPECT_EQ(h.leakGuard.coreStarts, 0);
    // Without a policy a crash blocks nothing, and the switch-off has nothing to remove.
    h.runner.exitCore(1, QStringLiteral("panic"));
    EXPECT_EQ(c.protection(), Protection::off);
    runTask(c.toggle());
    EXPECT_EQ(h.leakGuard.unprotects, 0);
}

TEST(ControllerLeakProtection, TheLanChoiceIsStoredAndReplacesAPolicyInPlace) {
    Harness h;
    h.guardLeaks = true;
    // A LAN choice stored as "1" is read at start and passed to the guard.
    runTask(h.allowLanStore.write(QStringLiteral("1")));
    AppController& c = connectedTo(h);
    EXPECT_TRUE(c.allowLan);
    EXPECT_TRUE(h.leakGuard.lanAllowed);

    // While connected, a change reinstalls the policy with the new choice without removing it
    // first, so there is no gap.
    runTask(c.setAllowLan(false));
    EXPECT_FALSE(c.allowLan);
    EXPECT_EQ(runTask(h.allowLanStore.read()), QStringLiteral("0"));
    // Replaced without a gap: installed again with the new choice, never removed.
    EXPECT_EQ(h.leakGuard.protects, 2);
    EXPECT_EQ(h.leakGuard.unprotects, 0);
    EXPECT_TRUE(h.leakGuard.installed);
    EXPECT_FALSE(h.leakGuard.lanAllowed);

    // Off: the choice is only stored, and the next connect uses it.
    runTask(c.toggle());
    // While off, the choice is only stored and the guard is untouched. The next connect installs
    // the policy with it.
    runTask(c.setAllowLan(true));
    EXPECT_EQ(h.leakGuard.protects, 2);
    EXPECT_FALSE(h.leakGuard.installed);
    runTask(c.toggle());
    h.settle();
    EXPECT_TRUE(h.leakGuard.installed);
    EXPECT_TRUE(h.leakGuard.lanAllowed);
}

TEST(ControllerOverlap, SwitchedOffOrQuitWhileThePolicyGoesInLeavesNeitherPolicyNorCore) {
    struct Case {
        const char* name;
        std::function<void(AppController&)> act;
    };
    // Switching off, quitting or logging out while the install waits must leave neither the policy
    // nor a core behind, even after 60 s.
    const std::vector<Case> cases = {
        {"switched off", [](AppController& c) { runTask(c.toggle()); }},
        {"quit", [](AppController& c) { runTask(c.endProtection()); }},
        {"logout", [](AppController& c) { runTask(c.removeKey()); }},
    };
    for (const Case& way : cases) {
        SCOPED_TRACE(way.name);
        Harness h;
        h.guardLeaks = true;
        AppController& c = h.started();
        runTask(c.select(QStringLiteral("10.0.0.1:443")));
        Latch install;
        h.leakGuard.protectLatch = &install;
        auto on = c.toggle();
        ASSERT_EQ(install.waiting, 1);
        way.act(c);
        install.open();
        runTask(std::move(on));
        h.settle();
        h.advance(60s);
        EXPECT_FALSE(h.leakGuard.installed);
        EXPECT_EQ(c.protection(), Protection::off);
        EXPECT_TRUE(h.runner.configs.empty());
        EXPECT_FALSE(h.runner.running);
        EXPECT_FALSE(c.wantConnected());
    }
}

TEST(ControllerOverlap, OnOffOnWhileThePolicyGoesInConnectsOnceAndStaysProtected) {
    Harness h;
    h.guardLeaks = true;
    AppController& c = h.started();
    runTask(c.select(QStringLiteral("10.0.0.1:443")));
    Latch install;
    h.leakGuard.protectLatch = &install;
    // Both on presses reach the install and wait there together. When released, only the latest
    // attempt starts a core, and the policy it installed stays.
    auto first = c.toggle();
    runTask(c.toggle()); // off while the first install is in flight
    auto second = c.toggle();
    ASSERT_EQ(install.waiting, 2);
    install.open();
    runTask(std::move(first));
    runTask(std::move(second));
    h.settle();
    EXPECT_EQ(c.state().status, VpnStatus::connected);
    EXPECT_EQ(h.runner.configs.size(), 1u);
    EXPECT_TRUE(h.leakGuard.installed);
    EXPECT_EQ(c.protection(), Protection::on);
}

// ---------------------------------------------------------------------------------------------
// Network changes and sleep

namespace {

// Connected to the first server, with a watched network.
struct NetworkHarness : Harness {
    // Declared before the controller's start in the constructor and attached as underlay before
    // started(), because make() reads underlay.
    FakeUnderlayWatcher watcher;
    AppController* c = nullptr;

    NetworkHarness() {
        underlay = &watcher;
        c = &started();
        runTask(c->select(QStringLiteral("10.0.0.1:443")));
        runTask(c->toggle());
        settle();
    }

    // Reports a change and waits out the settle delay, so the controller reacts to the settled
    // network once.
    void networkSettles() {
        watcher.changed();
        advance(NetworkRecovery::settleDelay);
        settle();
    }
};

const QString kNoNetwork = QString::fromUtf8(AppController::noNetworkText);

} // namespace

TEST(ControllerNetwork, LossShowsNoNetworkAndSpendsNoRetriesUntilANetworkReturns) {
    NetworkHarness h;
    ASSERT_EQ(h.c->state().status, VpnStatus::connected);
    // No network: the tunnel shows noServer with the no-network text, but its core and protection
    // stay, and no tunnel check runs.
    h.watcher.network.reset();
    h.networkSettles();
    EXPECT_EQ(h.c->state().status, VpnStatus::noServer);
    EXPECT_EQ(h.c->state().error, kNoNetwork);
    EXPECT_EQ(h.runner.stops, 0); // the core and its protection stay
    EXPECT_EQ(h.runner.checks, 0);

    // The core gives up meanwhile: still no retries, however long the wait.
    h.runner.exitCore(1, QStringLiteral("dial tcp: network is unreachable"));
    h.advance(30min);
    EXPECT_EQ(h.runner.configs.size(), 1u);
    EXPECT_EQ(h.c->retryCount(), 0);
    EXPECT_EQ(h.c->state().error, kNoNetwork);

    // A network appears: the tunnel comes up at once, without waiting for a retry.
    h.watcher.network = UnderlayFingerprint{
        5, QStringLiteral("usb0"), QStringLiteral("172.20.10.1"), QStringLiteral("172.20.10.2")};
    h.networkSettles();
    EXPECT_EQ(h.runner.configs.size(), 2u);
    EXPECT_EQ(h.c->state().status, VpnStatus::connected);
    EXPECT_FALSE(h.c->state().error);
}

TEST(ControllerNetwork, ANetworkReturningToALivingCoreShowsConnectedAgainAfterAnAnswer) {
    NetworkHarness h;
    h.watcher.network.reset();
    h.networkSettles();
    ASSERT_EQ(h.c->state().status, VpnStatus::noServer);
    // The network returns while the core is still alive. Its routes are moved and it is checked
    // once; it answers, so it is shown connected again without a restart.
    h.watcher.network = UnderlayFingerprint{
        5, QStringLiteral("usb0"), QStringLiteral("172.20.10.1"), QStringLiteral("172.20.10.2")};
    h.networkSettles();
    EXPECT_EQ(h.runner.reroutes, 1);
    EXPECT_EQ(h.runner.checks, 1);
    EXPECT_EQ(h.runner.configs.size(), 1u); // no restart: the core answered
    EXPECT_EQ(h.c->state().status, VpnStatus::connected);
    EXPECT_TRUE(h.c->state().connectedAt);
    EXPECT_FALSE(h.c->state().error);
}

TEST(ControllerNetwork, ANewGatewayMovesTheRoutesAndResetsTheBackoffWithoutARestart) {
    NetworkHarness h;
    h.runner.exitCore(1, QStringLiteral("gone"));
    h.advance(5s); // the first retry brings it back
    ASSERT_EQ(h.c->state().status, VpnStatus::connected);
    // A second exit leaves one retry pending (retryCount 1).
    h.runner.exitCore(1, QStringLiteral("gone"));
    ASSERT_EQ(h.c->retryCount(), 1);

    h.watcher.network->gateway = QStringLiteral("192.168.1.254");
    h.networkSettles();
    // Nothing ran, so the change connects at once instead of after the pending delay.
    EXPECT_EQ(h.runner.configs.size(), 3u);
    EXPECT_EQ(h.c->state().status, VpnStatus::connected);

    // The gateway changes again while connected. The routes are moved and the core is checked,
    // with no restart, and the back-off count returns to zero.
    h.watcher.network->gateway = QStringLiteral("192.168.1.1");
    h.networkSettles();
    EXPECT_EQ(h.runner.reroutes, 1);
    EXPECT_EQ(h.runner.checks, 1);
    EXPECT_EQ(h.runner.configs.size(), 3u);
    EXPECT_EQ(h.c->state().status, VpnStatus::connected);
    EXPECT_EQ(h.c->retryCount(), 0);
}

TEST(ControllerNetwork, ADeadTunnelIsRestartedOnceAndThenShownAsNoServer) {
    NetworkHarness h;
    // The tunnel stops answering checks. One check interval brings one restart, the restarted core
    // is checked again, and noServer is shown.
    h.runner.checkAnswers = false;
    h.advance(NetworkRecovery::checkInterval);
    // One restart, the restarted core checked once more, and the truth on the screen.
    EXPECT_EQ(h.runner.configs.size(), 2u);
    EXPECT_EQ(h.runner.checks, 2);
    EXPECT_EQ(h.c->state().status, VpnStatus::noServer);
    EXPECT_EQ(h.logMessages().filter(QStringLiteral("Проверка туннеля: нет ответа")).size(), 2);
    // One second short of the next interval nothing more is restarted.
    h.advance(NetworkRecovery::checkInterval - 1s);
    EXPECT_EQ(h.runner.configs.size(), 2u);

    // Answers return: the next check shows the tunnel connected again, with no restart.
    h.runner.checkAnswers = true;
    // Answers are back, so the next check shows connected without a further restart.
    h.advance(1s);
    EXPECT_EQ(h.runner.configs.size(), 2u);
    EXPECT_EQ(h.c->state().status, VpnStatus::connected);
}

TEST(ControllerNetwork, SwitchingOffDuringACheckEndsIt) {
    NetworkHarness h;
    Latch latch;
    h.runner.checkLatch = &latch;
    h.runner.checkAnswers = false;
    // The check waits on the latch when the user switches off. Releasing it must lead to no
    // restart and no further checks.
    h.advance(NetworkRecovery::checkInterval);
    ASSERT_EQ(h.runner.checks, 1);
    runTask(h.c->toggle());
    latch.open();
    h.settle();
    h.advance(10min);
    EXPECT_EQ(h.c->state().status, VpnStatus::off);
    EXPECT_EQ(h.runner.configs.size(), 1u);
    EXPECT_EQ(h.runner.checks, 1);
}

TEST(ControllerNetwork, WherePinnedTheUnderlayInterfaceIsNamedAndItsChangeRestartsTheCore) {
    Harness h;
    FakeUnderlayWatcher watcher;
    // With pins set, the controller writes the current interface name into the tun inbound. A
    // change of interface then restarts the core with the new name.
    watcher.pins = true;
    h.underlay = &watcher;
    h.tunInbound = true;
    AppController& c = h.started();
    runTask(c.select(QStringLiteral("10.0.0.1:443")));
    runTask(c.toggle());
    h.settle();
    const auto outboundsInterface = [&h] {
        return h.runner.configs.back()["inbounds"][0]["settings"]["autoOutboundsInterface"];
    };
    EXPECT_EQ(outboundsInterface(), "wlan0");

    watcher.network = UnderlayFingerprint{5, QStringLiteral("usb0"), QStringLiteral("172.20.10.1"),
                                          QStringLiteral("172.20.10.2")};
    watcher.changed();
    h.advance(NetworkRecovery::settleDelay);
    h.settle();
    ASSERT_EQ(h.runner.configs.size(), 2u);
    EXPECT_EQ(outboundsInterface(), "usb0");
    EXPECT_EQ(c.state().status, VpnStatus::connected);
}
