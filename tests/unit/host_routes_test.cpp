// Route and process commands against fake tools: the machine's routes and processes are
// never touched.
#include "platform/linux/linux_host_routes.h"
#include "platform/windows/windows_host_routes.h"
#include "support/fake_tools.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using testsupport::runTask;

namespace {

// Keeps only each call's arguments, so whole command lines can be compared in the order they were
// made.
std::vector<QStringList> argumentsOf(const std::vector<FakeTools::Call>& calls) {
    std::vector<QStringList> result;
    for (const auto& call : calls)
        result.push_back(call.arguments);
    return result;
}

TEST(WindowsHostRoutes, RunsTheGatewayQueryAndRouteCommandsExactly) {
    FakeTools tools;
    tools.add("powershell", {.standardOutput = "  192.168.1.1\r\n"});
    tools.add("route", {.standardOutput = " OK!\r\n"});
    WindowsHostRoutes routes;

    EXPECT_EQ(runTask(routes.defaultGateway()), QString("192.168.1.1"));
    EXPECT_TRUE(runTask(routes.addHostRoute("203.0.113.5", "192.168.1.1")));
    runTask(routes.deleteHostRoute("203.0.113.5"));

    EXPECT_THAT(argumentsOf(tools.calls("powershell")),
                ElementsAre(QStringList{
                    "-NoProfile", "-Command",
                    "(Get-NetRoute -DestinationPrefix 0.0.0.0/0 | Where-Object { "
                    "$_.InterfaceAlias -notlike 'Lumivor*' } | Sort-Object { $_.RouteMetric + "
                    "$_.InterfaceMetric } | Select-Object -First 1).NextHop"}));
    EXPECT_THAT(
        argumentsOf(tools.calls("route")),
        ElementsAre(QStringList{"add", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1"},
                    QStringList{"delete", "203.0.113.5"}));
}

TEST(WindowsHostRoutes, AnswersThatAreNoUsableGatewayGiveNone) {
    FakeTools tools;
    WindowsHostRoutes routes;
    for (const char* output : {"", "0.0.0.0", "fe80::1", "192.168.1", "gateway 10.0.0.1",
                               "300.1.1.1", "10.0.0.1\n10.0.0.2"}) {
        SCOPED_TRACE(output);
        tools.add("powershell", {.standardOutput = output});
        EXPECT_EQ(runTask(routes.defaultGateway()), std::nullopt);
    }
    tools.add("powershell", {.standardOutput = "10.0.0.1", .exitCode = 1});
    EXPECT_EQ(runTask(routes.defaultGateway()), QString("10.0.0.1"))
        << "the exit status is not examined";
}

// A refused addition must read as one, or the route (perhaps the user's) is deleted later.
TEST(WindowsHostRoutes, OnlyARouteAddThatSaysOkCountsAsAdded) {
    struct Case {
        const char* output;
        int exitCode;
        bool added;
    };
    // Only " OK!" output with exit code 0 counts as added. "Already exists" with either exit code,
    // empty output, and OK with exit 1 all give false.
    const Case cases[] = {
        {" OK!\r\n", 0, true},
        {"The route addition failed: The object already exists.\r\n", 0, false},
        {"The route addition failed: The object already exists.\r\n", 1, false},
        {"", 0, false},
        {" OK!\r\n", 1, false},
    };
    FakeTools tools;
    WindowsHostRoutes routes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        tools.add("route", {.standardOutput = c.output, .exitCode = c.exitCode});
        EXPECT_EQ(runTask(routes.addHostRoute("203.0.113.5", "192.168.1.1")), c.added);
    }
}

// Force-ends processes by image name. Only the exact arguments are checked, not the task's result.
TEST(WindowsHostRoutes, TaskkillEndsTheCoreByImageName) {
    FakeTools tools;
    tools.add("taskkill", {.exitCode = 128}); // "no such process" is not an error here
    runTask(killWindowsCoreProcesses());
    EXPECT_THAT(argumentsOf(tools.calls("taskkill")),
                ElementsAre(QStringList{"/F", "/IM", "lumivor-core.exe"}));
}

// Routes without a via address, and routes on interfaces whose name starts with the tunnel's name
// in any case, are skipped. Among the rest, the lowest metric wins. A route with no metric beats
// one with metric 50, so a missing metric ranks below 50.
TEST(LinuxHostRoutes, PicksTheLowestMetricDefaultRouteOutsideTheTunnel) {
    struct Case {
        const char* output;
        std::optional<QString> gateway;
    };
    const Case cases[] = {
        {"default via 192.168.1.1 dev eth0 proto dhcp metric 100\n", "192.168.1.1"},
        {"default via 10.8.0.1 dev Lumivor metric 5\n"
         "default via 192.168.1.1 dev wlan0 metric 600\n"
         "default via 192.168.2.1 dev eth0 metric 100\n",
         "192.168.2.1"},
        {"default via 10.0.0.1 dev eth0\ndefault via 10.0.0.2 dev eth1 metric 50\n", "10.0.0.1"},
        {"default dev wg0 scope link\n", std::nullopt},
        {"default via 10.8.0.1 dev lumivor0 metric 1\n", std::nullopt},
        {"", std::nullopt},
        {"10.0.0.0/8 via 10.0.0.1 dev eth0\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(LinuxHostRoutes::gatewayFromRouteList(c.output), c.gateway);
    }
}

// All three commands are IPv4-only (-4), and the host route is written as a /32 prefix.
TEST(LinuxHostRoutes, UsesIpRouteForQueryAddAndDelete) {
    FakeTools tools;
    tools.add("ip", {.standardOutput = "default via 192.168.1.1 dev eth0 metric 100\n"});
    LinuxHostRoutes routes;
    EXPECT_EQ(runTask(routes.defaultGateway()), QString("192.168.1.1"));
    EXPECT_TRUE(runTask(routes.addHostRoute("203.0.113.5", "192.168.1.1")));
    runTask(routes.deleteHostRoute("203.0.113.5"));
    EXPECT_THAT(
        argumentsOf(tools.calls("ip")),
        ElementsAre(QStringList{"-4", "route", "show", "default"},
                    QStringList{"-4", "route", "add", "203.0.113.5/32", "via", "192.168.1.1"},
                    QStringList{"-4", "route", "delete", "203.0.113.5/32"}));
}

// ip fails with "File exists" and exit code 2. That must read as not added, just like a refused
// route add on Windows.
TEST(LinuxHostRoutes, ARouteThatExistsAlreadyIsNotReportedAsAdded) {
    FakeTools tools;
    tools.add("ip", {.standardError = "RTNETLINK answers: File exists\n", .exitCode = 2});
    LinuxHostRoutes routes;
    EXPECT_FALSE(runTask(routes.addHostRoute("203.0.113.5", "192.168.1.1")));
}

TEST(HostRouteAddresses, RecogniseIPv4AndLoopback) {
    EXPECT_TRUE(isIPv4Address("203.0.113.5"));
    EXPECT_FALSE(isIPv4Address("203.0.113"));
    EXPECT_FALSE(isIPv4Address("256.0.0.1"));
    EXPECT_FALSE(isIPv4Address("example.com"));
    EXPECT_FALSE(isIPv4Address("203.0.113.5\n"));
    EXPECT_TRUE(isLoopbackIPv4("127.0.0.1"));
    EXPECT_TRUE(isLoopbackIPv4("127.255.1.2"));
    EXPECT_FALSE(isLoopbackIPv4("128.0.0.1"));
    EXPECT_FALSE(isLoopbackIPv4("1.127.0.0"));
}

// Only this user's processes with exactly the given executable name end. A unique name keeps
// every other program (other test runs' cores included) out of reach.
TEST(KillOwnProcessesNamed, EndsOnlyProcessesWithThatExactName) {
    // The name carries 12 characters of a fresh UUID. A second copy whose name has one extra
    // character checks that matching is exact, not by prefix.
    QTemporaryDir dir;
    const QString name = "lvtest-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
    const QString target = dir.filePath(name);
    const QString lookalike = dir.filePath(name + "x");
    ASSERT_TRUE(QFile::copy("/bin/sleep", target));
    ASSERT_TRUE(QFile::copy("/bin/sleep", lookalike));
    QProcess victim, bystander;
    victim.start(target, {"30"});
    bystander.start(lookalike, {"30"});
    ASSERT_TRUE(victim.waitForStarted());
    ASSERT_TRUE(bystander.waitForStarted());

    // Returns how many processes were ended: one at first, then none once the only match has
    // exited.
    EXPECT_EQ(killOwnProcessesNamed(name), 1);
    EXPECT_TRUE(victim.waitForFinished(2000));
    EXPECT_EQ(bystander.state(), QProcess::Running);
    bystander.kill();
    bystander.waitForFinished(2000);
    EXPECT_EQ(killOwnProcessesNamed(name), 0);
}

} // namespace
