// The tunnel across network changes, in a private network namespace that this test makes
// (root only; skipped otherwise): the real netlink watcher, the real controller, runner and
// host routes ("ip" in the namespace), the stand-in core and a stand-in VPN server on an
// address that is routed through the client's gateway. Nothing outside the namespace is
// touched: the process enters it before anything else is done and never leaves.
#include "platform/linux/netlink_underlay_watcher.h"
#include "state/network_recovery.h"
#include "support/real_controller_world.h"

#include <QProcess>
#include <QSignalSpy>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::RealControllerOptions;
using testsupport::RealControllerWorld;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// The VPN server's address: local in the namespace, and given a host route like a real one.
const QString kServer = QStringLiteral("198.51.100.7");

// Enters a network namespace of its own, once per process. Empty on success, else the reason.
QString enterPrivateNetwork() {
    static const QString reason = [] {
        if (::geteuid() != 0)
            return QStringLiteral("needs root for a private network namespace");
        if (::unshare(CLONE_NEWNET) != 0)
            return QStringLiteral("unshare(CLONE_NEWNET): ") +
                   QString::fromLocal8Bit(std::strerror(errno));
        return QString();
    }();
    return reason;
}

// Runs "ip <arguments>" (in the namespace); the output, or a failure of the test.
QString ip(const QString& arguments) {
    QProcess process;
    process.start(QStringLiteral("ip"), arguments.split(QLatin1Char(' ')));
    if (!process.waitForFinished(5000) || process.exitCode() != 0) {
        ADD_FAILURE() << "ip " << arguments.toStdString() << ": "
                      << process.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

QString serverRoute() {
    return ip(QStringLiteral("-4 route show ") + kServer + QStringLiteral("/32")).trimmed();
}

class NetworkChange : public testing::Test {
protected:
    void SetUp() override {
        const QString reason = enterPrivateNetwork();
        if (!reason.isEmpty())
            GTEST_SKIP() << reason.toStdString();
        ip(QStringLiteral("link set lo up"));
        ip(QStringLiteral("address add ") + kServer + QStringLiteral("/32 dev lo"));
        // The client's side: one link with an address and a default route through its gateway.
        ip(QStringLiteral("link add wan0 type veth peer name gw0"));
        ip(QStringLiteral("address add 10.1.0.2/24 dev wan0"));
        ip(QStringLiteral("link set gw0 up"));
        ip(QStringLiteral("link set wan0 up"));
        ip(QStringLiteral("route add default via 10.1.0.1 dev wan0"));

        watcher = std::make_unique<NetlinkUnderlayWatcher>(
            QDBusConnection(QStringLiteral("qvpn-test-no-bus")));
        ASSERT_TRUE(watcher->listening());
        world =
            std::make_unique<RealControllerWorld>(RealControllerOptions{.serverHost = kServer,
                                                                        .realRoutes = true,
                                                                        .underlay = watcher.get(),
                                                                        .tunnelCheckLimit = 700ms});
        world->storePreviousRun();
        runTask(world->controller->init());
        runTask(world->controller->toggle(), 20s);
        ASSERT_TRUE(world->reaches(VpnStatus::connected)) << world->logText();
        ASSERT_EQ(serverRoute(), kServer + QStringLiteral(" via 10.1.0.1 dev wan0"));
    }

    void TearDown() override {
        world.reset();
        watcher.reset();
        if (enterPrivateNetwork().isEmpty()) {
            QProcess::execute(QStringLiteral("ip"), {"link", "del", "wan0"});
            QProcess::execute(QStringLiteral("ip"),
                              {"address", "del", kServer + "/32", "dev", "lo"});
        }
    }

    // Lets the kernel's messages about a change arrive (they come within milliseconds), then
    // lets the settling delay pass on virtual time.
    void settleNetwork() {
        QSignalSpy events(watcher.get(), &UnderlayWatcher::networkEvent);
        ASSERT_TRUE(events.wait(2000));
        while (events.wait(100)) {
        }
        world->time.advance(NetworkRecovery::settleDelay);
    }

    int coreStarts() const { return world->logCount(QStringLiteral("Запуск ядра")); }

    std::unique_ptr<NetlinkUnderlayWatcher> watcher;
    std::unique_ptr<RealControllerWorld> world;
};

TEST_F(NetworkChange, ANewAddressAndGatewayMoveTheHostRoutesAndTheTunnelStays) {
    const qint64 pid = world->corePid();
    const int answersBefore = world->server.connectionCount();
    // A new address on the link flushes the routes through the old gateway, the server's too.
    ip(QStringLiteral("address flush dev wan0"));
    ip(QStringLiteral("address add 10.2.0.2/24 dev wan0"));
    ip(QStringLiteral("route add default via 10.2.0.1 dev wan0"));
    settleNetwork();

    EXPECT_TRUE(waitUntil(
        [] { return serverRoute() == kServer + QStringLiteral(" via 10.2.0.1 dev wan0"); }, 1s))
        << serverRoute().toStdString();
    // The check went through the core to the server and came back.
    EXPECT_TRUE(waitUntil([&] { return world->server.connectionCount() > answersBefore; }, 2s));
    EXPECT_EQ(world->logCount(QStringLiteral("Сеть сменилась: wan0, шлюз 10.1.0.1 → 10.2.0.1, "
                                             "адрес 10.1.0.2 → 10.2.0.2")),
              1)
        << world->logText();
    EXPECT_EQ(world->logCount(QStringLiteral("Проверка туннеля")), 0);
    EXPECT_EQ(world->corePid(), pid);
    EXPECT_EQ(coreStarts(), 1);
    EXPECT_EQ(world->controller->state().status, VpnStatus::connected);
}

TEST_F(NetworkChange, WithoutADefaultRouteTheTunnelWaitsQuietlyAndComesBack) {
    const qint64 pid = world->corePid();
    ip(QStringLiteral("route del default"));
    settleNetwork();
    ASSERT_TRUE(world->reaches(VpnStatus::noServer, 1s)) << world->logText();
    EXPECT_EQ(world->controller->state().error, QString::fromUtf8(AppController::noNetworkText));
    EXPECT_EQ(world->logCount(QStringLiteral("Сеть сменилась: wan0 → нет сети")), 1);

    // Ten quiet minutes: no restart, no retry, no check; only the slow timers stay.
    const std::size_t timersAsked = world->time.singleShotDelays.size();
    for (int minute = 0; minute < 10; ++minute) {
        world->time.advance(1min);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(world->time.singleShotDelays.size(), timersAsked);
    EXPECT_EQ(coreStarts(), 1);
    EXPECT_EQ(world->corePid(), pid);
    EXPECT_EQ(world->logCount(QStringLiteral("Проверка туннеля")), 0);
    EXPECT_EQ(world->controller->state().status, VpnStatus::noServer);

    // The network returns: the same core answers and the status says so.
    ip(QStringLiteral("route add default via 10.1.0.1 dev wan0"));
    settleNetwork();
    EXPECT_TRUE(world->reaches(VpnStatus::connected, 2s)) << world->logText();
    EXPECT_EQ(world->corePid(), pid);
    EXPECT_FALSE(world->controller->state().error);
}

TEST_F(NetworkChange, AServerThatStopsAnsweringIsRestartedOnceAndShownAsUnreached) {
    world->server.setFailure(StandinVpnServer::Failure::NeverAnswer);
    world->time.advance(NetworkRecovery::checkInterval);
    // The check waits its limit, the core is restarted, the new core is checked once more.
    ASSERT_TRUE(waitUntil([&] { return coreStarts() == 2; }, 5s)) << world->logText();
    ASSERT_TRUE(world->reaches(VpnStatus::noServer, 5s)) << world->logText();
    EXPECT_EQ(world->logCount(QStringLiteral("перезапуск ядра")), 1);
    EXPECT_EQ(world->logCount(QStringLiteral("и после перезапуска")), 1);

    // Until the next periodic check nothing else happens.
    world->time.advance(NetworkRecovery::checkInterval - 1s);
    QCoreApplication::processEvents();
    EXPECT_EQ(coreStarts(), 2);

    // The server answers again: the next check finds the tunnel alive.
    world->server.setFailure(StandinVpnServer::Failure::None);
    world->time.advance(1s);
    EXPECT_TRUE(world->reaches(VpnStatus::connected, 3s)) << world->logText();
    EXPECT_EQ(coreStarts(), 2);
}

} // namespace
