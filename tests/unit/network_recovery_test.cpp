#include "state/network_recovery.h"
#include "support/fake_services.h"
#include "support/virtual_time.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

UnderlayFingerprint usb() {
    return {5, QStringLiteral("usb0"), QStringLiteral("172.20.10.1"),
            QStringLiteral("172.20.10.2")};
}

// The recovery over a fake watcher and virtual time; each hook records that it was called,
// in order, and the check answers as `answers` says.
struct RecoveryHarness {
    QTemporaryDir dir;
    AppLog log{dir.filePath("app.log")};
    VirtualTime time;
    FakeUnderlayWatcher watcher;
    bool wanted = true;
    bool running = true;
    bool answers = true;
    Latch* checkLatch = nullptr;
    QStringList calls;
    std::unique_ptr<NetworkRecovery> recovery;

    RecoveryHarness() {
        NetworkRecoveryHooks hooks;
        hooks.tunnelWanted = [this] { return wanted; };
        hooks.coreRunning = [this] { return running; };
        hooks.reroute = [this]() -> QCoro::Task<> {
            calls << "reroute";
            co_return;
        };
        hooks.check = [this] { return check(); };
        hooks.networkLost = [this] { calls << "lost"; };
        hooks.networkUsable = [this] { calls << "usable"; };
        hooks.tunnelAnswered = [this] { calls << "answered"; };
        hooks.restartCore = [this] { calls << "restart"; };
        hooks.tunnelSilent = [this] { calls << "silent"; };
        recovery = std::make_unique<NetworkRecovery>(watcher, time, log, std::move(hooks));
        recovery->start();
    }

    QCoro::Task<bool> check() {
        calls << "check";
        co_await passLatch(checkLatch);
        co_return bool(answers);
    }

    void advance(std::chrono::milliseconds by) {
        time.advance(by);
        QCoreApplication::processEvents();
    }

    QStringList takeCalls() { return std::exchange(calls, {}); }

    int logCount(const QString& fragment) const {
        return static_cast<int>(log.lines().filter(fragment).size());
    }
};

TEST(NetworkRecovery, ABurstOfEventsIsLookedAtOnceAfterItSettles) {
    RecoveryHarness h;
    const int readsAtStart = h.watcher.reads;
    h.watcher.changed();
    h.advance(1500ms);
    h.watcher.changed(); // postpones the look
    h.advance(1500ms);
    EXPECT_EQ(h.watcher.reads, readsAtStart);
    h.advance(500ms);
    EXPECT_EQ(h.watcher.reads, readsAtStart + 1);

    // A stream that never goes quiet is still looked at, within a bound.
    for (int i = 0; i < 20; ++i) {
        h.watcher.changed();
        h.advance(1s);
    }
    EXPECT_GE(h.watcher.reads, readsAtStart + 2);
}

TEST(NetworkRecovery, NoiseThatChangesNothingDoesNothingAndLogsNothing) {
    RecoveryHarness h;
    const qsizetype linesBefore = h.log.lines().size();
    for (int i = 0; i < 3; ++i) {
        h.watcher.changed();
        h.advance(3s);
    }
    EXPECT_TRUE(h.calls.isEmpty()) << h.calls.join(',').toStdString();
    EXPECT_EQ(h.log.lines().size(), linesBefore);
}

TEST(NetworkRecovery, ANewNetworkMovesTheRoutesThenChecksTheTunnel) {
    RecoveryHarness h;
    h.watcher.network = usb();
    h.watcher.changed();
    h.advance(2s);
    EXPECT_EQ(h.takeCalls(), QStringList({"reroute", "usable", "check", "answered"}));
    EXPECT_EQ(h.logCount("Сеть сменилась: wlan0 → usb0, шлюз 192.168.1.1 → 172.20.10.1, адрес "
                         "192.168.1.20 → 172.20.10.2"),
              1);
    EXPECT_EQ(h.logCount("Проверка туннеля"), 0);
}

TEST(NetworkRecovery, ASilentTunnelIsRestartedOnceAndThenCalledSilent) {
    RecoveryHarness h;
    h.answers = false;
    h.watcher.network = usb();
    h.watcher.changed();
    h.advance(2s);
    EXPECT_EQ(h.takeCalls(), QStringList({"reroute", "usable", "check", "restart"}));
    EXPECT_EQ(h.logCount("Проверка туннеля: нет ответа за 10 с, перезапуск ядра"), 1);

    // The restarted core is checked once and not restarted again for the same event.
    h.recovery->tunnelUp();
    h.advance(0ms);
    EXPECT_EQ(h.takeCalls(), QStringList({"check", "silent"}));
    h.advance(59s);
    EXPECT_TRUE(h.calls.isEmpty());

    // The periodic check is a new event: one restart again, and an answer ends the story.
    h.advance(1s);
    EXPECT_EQ(h.takeCalls(), QStringList({"check", "restart"}));
    h.answers = true;
    h.recovery->tunnelUp();
    h.advance(0ms);
    EXPECT_EQ(h.takeCalls(), QStringList({"check", "answered"}));
}

TEST(NetworkRecovery, LossHoldsEverythingUntilANetworkReturns) {
    RecoveryHarness h;
    h.recovery->tunnelUp();
    h.watcher.network.reset();
    h.watcher.changed();
    h.advance(2s);
    EXPECT_TRUE(h.recovery->offline());
    EXPECT_EQ(h.takeCalls(), QStringList({"lost"}));
    EXPECT_EQ(h.logCount("Сеть сменилась: wlan0 → нет сети"), 1);

    // Quiet while there is no network: no checks, no restarts, however long it lasts.
    for (int i = 0; i < 10; ++i) {
        h.watcher.changed();
        h.advance(1min);
    }
    EXPECT_TRUE(h.calls.isEmpty()) << h.calls.join(',').toStdString();
    h.watcher.wake();
    h.advance(2s);
    EXPECT_TRUE(h.calls.isEmpty());

    h.watcher.network = usb();
    h.watcher.changed();
    h.advance(2s);
    EXPECT_FALSE(h.recovery->offline());
    EXPECT_EQ(h.takeCalls(), QStringList({"reroute", "usable", "check", "answered"}));
}

TEST(NetworkRecovery, AfterSleepTheTunnelIsCheckedEvenOnTheSameNetwork) {
    RecoveryHarness h;
    h.watcher.wake();
    h.advance(2s);
    EXPECT_EQ(h.takeCalls(), QStringList({"usable", "check", "answered"}));
    EXPECT_EQ(h.logCount("Выход из сна"), 1);
    EXPECT_EQ(h.logCount("Сеть сменилась"), 0);
}

TEST(NetworkRecovery, WithoutACoreANetworkOnlyBringsTheTunnelUp) {
    RecoveryHarness h;
    h.running = false; // it exited, or its start failed: a retry may be waiting
    h.watcher.network = usb();
    h.watcher.changed();
    h.advance(2s);
    h.watcher.wake();
    h.advance(2s);
    // No routes to move and no core to ask: the new attempt's own start is the proof.
    EXPECT_EQ(h.takeCalls(), QStringList({"usable", "usable"}));
}

TEST(NetworkRecovery, NothingIsAskedOfATunnelNobodyWants) {
    RecoveryHarness h;
    h.wanted = false;
    h.watcher.network = usb();
    h.watcher.changed();
    h.advance(2s);
    h.watcher.network.reset();
    h.watcher.changed();
    h.advance(2s);
    h.watcher.wake();
    h.advance(2s);
    EXPECT_TRUE(h.calls.isEmpty()) << h.calls.join(',').toStdString();
    EXPECT_EQ(h.logCount("Сеть сменилась"), 2); // the log still tells what happened
}

TEST(NetworkRecovery, ChecksRunEveryMinuteWhileACoreIsUpAndStopWithIt) {
    RecoveryHarness h;
    h.advance(5min);
    EXPECT_TRUE(h.calls.isEmpty());
    h.recovery->tunnelUp();
    h.advance(3min);
    EXPECT_EQ(h.takeCalls(),
              QStringList({"check", "answered", "check", "answered", "check", "answered"}));
    h.recovery->tunnelDown();
    h.advance(5min);
    EXPECT_TRUE(h.calls.isEmpty());
    EXPECT_EQ(h.time.pendingCount(), 0);
}

TEST(NetworkRecovery, AnAnswerAboutAReplacedCoreIsDropped) {
    RecoveryHarness h;
    Latch latch;
    h.checkLatch = &latch;
    h.answers = false;
    h.recovery->tunnelUp();
    h.advance(1min); // a check is under way...
    EXPECT_EQ(h.takeCalls(), QStringList({"check"}));
    h.recovery->tunnelUp(); // ...when another core takes over
    latch.open();
    QCoreApplication::processEvents();
    EXPECT_TRUE(h.calls.isEmpty()) << h.calls.join(',').toStdString();
}

TEST(NetworkRecovery, APinnedInterfaceThatChangesNameRestartsTheCore) {
    RecoveryHarness h;
    h.watcher.pins = true;
    EXPECT_EQ(h.recovery->outboundInterfaceForConfig(), QStringLiteral("wlan0"));

    // Same interface, new gateway: routes and a check are enough.
    UnderlayFingerprint sameName = *h.watcher.network;
    sameName.gateway = QStringLiteral("192.168.1.254");
    h.watcher.network = sameName;
    h.watcher.changed();
    h.advance(2s);
    EXPECT_EQ(h.takeCalls(), QStringList({"reroute", "usable", "check", "answered"}));

    // Another interface: the core's configuration names the old one.
    h.watcher.network = usb();
    h.watcher.changed();
    h.advance(2s);
    EXPECT_EQ(h.takeCalls(), QStringList({"reroute", "usable", "restart"}));
    EXPECT_EQ(h.recovery->outboundInterfaceForConfig(), QStringLiteral("usb0"));
}

TEST(NetworkRecovery, UnpinnedPlatformsKeepAuto) {
    RecoveryHarness h;
    EXPECT_EQ(h.recovery->outboundInterfaceForConfig(), std::nullopt);
    h.watcher.network = usb();
    h.watcher.changed();
    h.advance(2s);
    EXPECT_FALSE(h.calls.contains("restart"));
}

} // namespace
