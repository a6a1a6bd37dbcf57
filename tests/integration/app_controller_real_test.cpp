// The controller over its real collaborators (tests/support/real_controller_world.h): the
// subscription and account clients against a local HTTPS service, the core runner and latency
// tester with the stand-in core, stand-in VPN servers on loopback, and a fake "ip" so no real
// route is touched. Timers run on virtual time; everything else is real.
#include "support/real_controller_world.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::RealControllerWorld;
using testsupport::runTask;
using testsupport::vlessLink;
using testsupport::waitUntil;

namespace {

// The traffic poll runs on virtual time; the counters it reads are the real core's.
bool countersRise(RealControllerWorld& world) {
    const AppState& state = world.controller->state();
    const qint64 before = state.rx + state.tx;
    for (int i = 0; i < 20; ++i) {
        world.time.advance(2s);
        if (waitUntil(
                [&] {
                    return world.controller->state().rx + world.controller->state().tx > before;
                },
                250ms))
            return true;
    }
    return false;
}

} // namespace

TEST(ControllerWithRealParts, TrialConnectSwitchServerSurviveACrashAndSwitchOff) {
    // Two servers, the faster one 40 ms away; the service grants a trial day.
    StandinVpnServer fast{40};
    StandinVpnServer slow{150};
    RealControllerWorld world({.realLatencyTest = true});
    runTask(world.autoUpdateStore.write(QStringLiteral("0")));
    world.goodBody = vlessLink(fast.port(), "🇩🇪 Frankfurt") + "\n" +
                     vlessLink(slow.port(), "🇳🇱 Amsterdam") + "\n";
    world.apiAnswer = [&world](const LocalServer::Request& r) {
        if (r.queryItem("a") == "app_trial")
            return LocalServer::Response{.body = R"({"key":"trial-key-42","free_day":true})"};
        return world.usualApiAnswer(r);
    };
    AppController& c = *world.controller;

    // First start without a key: the service grants a trial day.
    runTask(c.init());
    ASSERT_TRUE(waitUntil([&] { return c.state().status == VpnStatus::off; }, 8s))
        << world.log.lines().join('\n').toStdString();
    EXPECT_TRUE(c.state().anon);
    EXPECT_EQ(runTask(world.keyStore.read()), QStringLiteral("trial-key-42"));
    ASSERT_EQ(c.state().servers.size(), 3u); // "auto" and the two servers
    EXPECT_EQ(c.selected()->id, QStringLiteral("auto"));

    // Connect to the automatic entry: the faster server is measured and put first.
    runTask(c.toggle(), 20s);
    ASSERT_TRUE(world.reaches(VpnStatus::connected)) << world.log.lines().join('\n').toStdString();
    const QString fastId = QStringLiteral("127.0.0.1:%1").arg(fast.port());
    EXPECT_TRUE(
        world.log.lines().join('\n').contains(QStringLiteral("Стартовая точка: ") + fastId));
    EXPECT_TRUE(countersRise(world));

    // Another entry while connected: reconnect through it.
    const QString slowId = QStringLiteral("127.0.0.1:%1").arg(slow.port());
    const qint64 firstPid = world.corePid();
    runTask(c.select(slowId), 20s);
    ASSERT_TRUE(world.reaches(VpnStatus::connected));
    EXPECT_TRUE(waitUntil([&] { return world.corePid() != 0 && world.corePid() != firstPid; }));
    EXPECT_EQ(runTask(world.serverStore.read()), slowId);

    // The core dies: noServer, a retry after 5 s, connected again.
    const qint64 pid = world.corePid();
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(world.reaches(VpnStatus::noServer));
    EXPECT_TRUE(world.log.lines().join('\n').contains(QStringLiteral("Ядро остановилось")));
    world.time.advance(5s);
    ASSERT_TRUE(world.reaches(VpnStatus::connected, 15s))
        << world.log.lines().join('\n').toStdString();
    EXPECT_TRUE(countersRise(world));

    // Off: the core ends and nothing is left running.
    runTask(c.toggle(), 10s);
    EXPECT_EQ(c.state().status, VpnStatus::off);
    EXPECT_FALSE(world.runner->isRunning());
    // Loopback servers never get host routes.
    for (const auto& call : world.tools.calls("ip"))
        EXPECT_FALSE(call.arguments.join(' ').contains(QStringLiteral("127.0.0.1")));
}
