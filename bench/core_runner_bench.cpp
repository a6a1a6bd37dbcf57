// Start/stop cycles of the stand-in core through the runner, and the runner's own work per
// start (configuration, routes, spawning) apart from the core's start-up time.
#include "budget.h"
#include "platform/core_runner.h"
#include "platform/linux/linux_host_routes.h"
#include "support/fake_tools.h"
#include "support/run_task.h"
#include "support/standin_vpn_server.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// No route commands at all: measures the runner's own part.
class NoRoutes final : public HostRoutes {
public:
    QCoro::Task<std::optional<QString>> defaultGateway() override { co_return std::nullopt; }
    QCoro::Task<bool> addHostRoute(QString, QString) override { co_return false; }
    QCoro::Task<> deleteHostRoute(QString) override { co_return; }
};

nlohmann::ordered_json config(quint16 serverPort) {
    auto json = nlohmann::ordered_json::parse(R"({
      "log": {"loglevel": "warning", "access": "none"},
      "inbounds": [{"tag": "tun-in", "protocol": "tun", "settings": {"name": "Lumivor"}}],
      "outbounds": [{"tag": "proxy", "protocol": "vless",
                     "settings": {"vnext": [{"address": "127.0.0.1", "port": 1}]}},
                    {"tag": "direct", "protocol": "freedom"}]
    })");
    json["outbounds"][0]["settings"]["vnext"][0]["port"] = serverPort;
    return json;
}

// args: number of server addresses routed (through a fake "ip" when > 0).
void runCycles(benchmark::State& state, bool waitForStarted) {
    FakeTools tools;
    tools.add("ip", {.standardOutput = "default via 192.0.2.1 dev eth0 metric 100\n"});
    NoRoutes noRoutes;
    LinuxHostRoutes fakeIp;
    HostRoutes& routes = state.range(0) > 0 ? static_cast<HostRoutes&>(fakeIp) : noRoutes;
    QStringList ips;
    for (int i = 0; i < state.range(0); ++i)
        ips << QString("203.0.113.%1").arg(i + 1);

    QTemporaryDir runDir;
    QNetworkAccessManager network;
    StandinVpnServer server;
    XrayCoreRunner runner(QFileInfo(QStringLiteral(QVPN_STANDIN_CORE)).absolutePath(),
                          runDir.path(), routes, network);
    int started = 0;
    QObject::connect(&runner, &XrayCoreRunner::coreEvent, [&](const CoreEvent& event) {
        started += std::holds_alternative<CoreStarted>(event);
    });
    for (auto _ : state) {
        const int before = started;
        runTask(runner.start(config(server.port()), ips));
        if (waitForStarted) {
            waitUntil([&] { return started > before; });
            runTask(runner.stop());
        }
        state.PauseTiming();
        if (!waitForStarted) {
            waitUntil([&] { return started > before; });
            runTask(runner.stop());
        }
        // The fake tool numbers its calls by trying one folder after another: forgetting them
        // keeps each call's cost the same from the first iteration to the last.
        tools.clearCalls("ip");
        state.ResumeTiming();
    }
    state.counters["routes"] = static_cast<double>(state.range(0));
}

// start() returning (configuration written, routes added, core spawned), without the core's
// own start-up or the stop. 0 routes is the runner's own part; with 3, each route is one run
// of a fake "ip" (a shell script), of constant cost.
void BM_RunnerOverheadPerStart(benchmark::State& state) {
    runCycles(state, false);
}
BENCHMARK(BM_RunnerOverheadPerStart)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole cycle: start, the core's "started" line, stop (routes deleted).
void BM_StartStopCycle(benchmark::State& state) {
    runCycles(state, true);
}
BENCHMARK(BM_StartStopCycle)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The runner's part of a connect, in wall time (it includes the spawn), and a whole cycle at
// most a few times that.
const bool kBudgets = benchbudget::add({.run = "BM_RunnerOverheadPerStart/0",
                                        .figure = "real_ms",
                                        .limit = 10,
                                        .what = "the runner's share of a connect, in ms"}) &&
                      benchbudget::add({.run = "BM_RunnerOverheadPerStart/3",
                                        .figure = "real_ms",
                                        .limit = 1,
                                        .baseline = "BM_StartStopCycle/3",
                                        .what = "a start alone costs less than a whole cycle"});

} // namespace
