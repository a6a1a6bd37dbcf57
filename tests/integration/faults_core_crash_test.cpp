// A core that dies at every start, driven through the real controller, runner and stand-in
// core: the retries keep their schedule, every crash is logged once, and a hundred cycles leave
// nothing behind (timers, child processes, open descriptors, objects, routes).
#include "support/real_controller_world.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::RealControllerOptions;
using testsupport::RealControllerWorld;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// The stand-in core refuses an outbound protocol it does not know and exits 1 at once with
// "Failed to start: ...", as the real core does with a configuration it cannot run.
RealControllerOptions crashingCore() {
    return {.alterConfig = [](nlohmann::ordered_json& config) {
        config["outbounds"][0]["protocol"] = "no-such-protocol";
    }};
}

int openDescriptors() {
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// Children of this process, zombies included.
int childProcesses() {
    const QString self = QString::number(::getpid());
    int count = 0;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        entry.toInt(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": the name may hold spaces, so read after the last ')'.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1] == self.toLatin1())
            ++count;
    }
    return count;
}

int coreStartsInLog(const QString& coreLog) {
    QFile file(coreLog);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return static_cast<int>(file.readAll().count(QByteArrayLiteral("запуск ядра")));
}

std::chrono::milliseconds expectedRetryDelay(int index) {
    static const std::chrono::milliseconds delays[] = {5s, 10s, 30s, 60s};
    return delays[std::min(index, 3)];
}

const QString kCrashLine = QStringLiteral("Ядро остановилось (код 1)");

struct Footprint {
    int descriptors = 0;
    int pendingTimers = 0;
    int children = 0;
    int runnerObjects = 0;
    int controllerObjects = 0;
    int networkObjects = 0;
};

Footprint footprint(RealControllerWorld& world) {
    return {.descriptors = openDescriptors(),
            .pendingTimers = world.time.pendingCount(),
            .children = childProcesses(),
            .runnerObjects = static_cast<int>(world.runner->findChildren<QObject*>().size()),
            .controllerObjects =
                static_cast<int>(world.controller->findChildren<QObject*>().size()),
            .networkObjects = static_cast<int>(world.network.findChildren<QObject*>().size())};
}

// Each cycle asks for two single-shot timers: the watch over the core's start report, then,
// after the crash, the retry.
constexpr int kTimersPerCycle = 2;

// Waits until the crash of cycle `cycle` (0-based) has been handled: logged, and the next
// retry asked for.
bool crashHandled(RealControllerWorld& world, int cycle) {
    return waitUntil(
        [&] {
            return world.logCount(kCrashLine) == cycle + 1 &&
                   static_cast<int>(world.time.singleShotDelays.size()) ==
                       kTimersPerCycle * (cycle + 1) &&
                   world.controller->state().status == VpnStatus::noServer;
        },
        10s);
}

} // namespace

TEST(CoreCrashingAtEveryStart, RetriesOnScheduleLogEachCrashOnceAndLeaveNothingBehind) {
    RealControllerWorld world(crashingCore());
    AppController& c = *world.controller;
    world.storePreviousRun();
    runTask(c.init());
    ASSERT_EQ(c.state().status, VpnStatus::off) << world.logText();

    runTask(c.toggle(), 20s);
    constexpr int kCycles = 100;
    constexpr int kWarmUp = 5;
    Footprint settled;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_TRUE(crashHandled(world, cycle)) << "cycle " << cycle << "\n" << world.logText();
        // Exactly one crash line per crash, and no start failure: the core did start.
        ASSERT_EQ(world.logCount(kCrashLine), cycle + 1);
        ASSERT_EQ(coreStartsInLog(world.runner->logFile()), cycle + 1);
        ASSERT_EQ(world.time.singleShotDelays.back(), expectedRetryDelay(cycle))
            << "cycle " << cycle;
        EXPECT_FALSE(world.runner->isRunning());
        EXPECT_TRUE(world.runner->addedRoutes().isEmpty());
        EXPECT_LE(world.runner->lastLines().size(), 5);
        if (cycle == kWarmUp)
            settled = footprint(world);
        world.time.advance(world.time.singleShotDelays.back());
    }
    // Let the last attempt, started by the last advance, crash and be handled too.
    ASSERT_TRUE(crashHandled(world, kCycles)) << world.logText();

    EXPECT_EQ(world.logCount(QStringLiteral("Ядро не запустилось")), 0);
    EXPECT_EQ(world.logCount(QStringLiteral("Подключение не удалось")), 0);
    // The reason the core gave reaches the log with the crash.
    const QStringList lines = world.log.lines();
    const auto crash = std::find_if(lines.rbegin(), lines.rend(),
                                    [](const QString& line) { return line.contains(kCrashLine); });
    ASSERT_NE(crash, lines.rend());
    EXPECT_TRUE(crash->contains(QStringLiteral("Failed to start"))) << crash->toStdString();

    const Footprint after = footprint(world);
    EXPECT_EQ(after.pendingTimers, settled.pendingTimers);
    EXPECT_EQ(after.children, 0);
    EXPECT_EQ(after.runnerObjects, settled.runnerObjects);
    EXPECT_EQ(after.controllerObjects, settled.controllerObjects);
    EXPECT_EQ(after.networkObjects, settled.networkObjects);
    EXPECT_EQ(after.descriptors, settled.descriptors);
    EXPECT_EQ(c.retryCount(), kCycles + 1);
    EXPECT_TRUE(c.wantConnected());
}

// The user switches off while a retry's attempt is on its way to the next crashing start: the
// attempt ends without starting a core, and no retry is left waiting.
TEST(CoreCrashingAtEveryStart, SwitchingOffDuringARetryEndsTheLoop) {
    RealControllerWorld world(crashingCore());
    AppController& c = *world.controller;
    world.storePreviousRun();
    runTask(c.init());
    const int idleTimers = world.time.pendingCount();

    runTask(c.toggle(), 20s);
    ASSERT_TRUE(crashHandled(world, 0)) << world.logText();
    ASSERT_EQ(world.time.pendingCount(), idleTimers + 1); // the retry

    // The retry fires and its attempt starts (refreshing the subscription); the user presses
    // the button before the attempt reaches the core.
    world.time.advance(5s);
    ASSERT_EQ(c.state().status, VpnStatus::connecting);
    runTask(c.toggle(), 10s);
    EXPECT_EQ(c.state().status, VpnStatus::off);

    // Give the superseded attempt time to finish: it must not start the core again.
    waitUntil([] { return false; }, 1500ms);
    world.time.advance(120s);
    waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(c.state().status, VpnStatus::off);
    EXPECT_EQ(coreStartsInLog(world.runner->logFile()), 1);
    EXPECT_EQ(world.logCount(kCrashLine), 1);
    EXPECT_EQ(world.time.pendingCount(), idleTimers);
    EXPECT_EQ(childProcesses(), 0);
    EXPECT_FALSE(c.wantConnected());
}
