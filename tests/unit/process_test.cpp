// runProcess is what every tool-driven class stands on: its result must be complete and true.
#include "core/process.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::runTask;

namespace {
ProcessRequest shell(const char* script) {
    return {.program = "sh", .arguments = {"-c", QString::fromUtf8(script)}, .timeout = 5000ms};
}
} // namespace

TEST(RunProcessResult, LargeOutputErrorTextAndExitCodeArriveWhole) {
    const ProcessResult r =
        runTask(runProcess(shell("head -c 3000000 /dev/zero; printf oops >&2; exit 3")));
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.standardOutput.size(), 3000000);
    EXPECT_EQ(r.standardError, "oops");
    EXPECT_FALSE(r.succeeded());
}

TEST(RunProcessResult, InputAndEnvironmentReachTheChild) {
    ProcessRequest request = shell("read line; printf '%s|%s' \"$line\" \"$QVPN_PROBE\"");
    request.standardInput = "key12345\n";
    request.environment = {{"QVPN_PROBE", "значение"}};
    const ProcessResult r = runTask(runProcess(request));
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(QString::fromUtf8(r.standardOutput), QString::fromUtf8("key12345|значение"));
}

TEST(RunProcessResult, AChildKilledByASignalIsACrash) {
    const ProcessResult r = runTask(runProcess(shell("kill -9 $$")));
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.crashed);
    EXPECT_FALSE(r.succeeded());
}

TEST(RunProcessResult, ManyShortRunsInARowEachFinish) {
    for (int i = 0; i < 20; ++i) {
        const ProcessResult r = runTask(runProcess(shell("exit 0")), 3000ms);
        ASSERT_TRUE(r.succeeded()) << i;
    }
}
