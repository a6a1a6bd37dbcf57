// CPU use of the window while connected and idle: the home screen at 1040 x 660, connected,
// the waves finished, the ring and the pill ticking every second and a traffic poll every
// 2 seconds (as the controller's timer does) updating the counters. Measures the process's CPU
// time over QVPN_IDLE_SECONDS (default 60) of wall time with the real event loop, beside a
// bare QWidget of the same size shown for the same time in the same process.
//   QT_QPA_PLATFORM=offscreen ui_idle_bench

#include "budget.h"
#include "support/ui_fixture.h"
#include "ui/home_screen.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <benchmark/benchmark.h>
#include <ctime>

using uifixture::Fixture;

namespace {

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int idleSeconds() {
    return qEnvironmentVariableIsSet("QVPN_IDLE_SECONDS")
               ? qEnvironmentVariableIntValue("QVPN_IDLE_SECONDS")
               : 60;
}

// Runs the event loop for the idle time and reports the process's CPU share over it.
void measureIdle(benchmark::State& state) {
    const int seconds = idleSeconds();
    for (auto _ : state) {
        const double cpuBefore = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        runFor(seconds * 1000);
        const double cpu = processCpuSeconds() - cpuBefore;
        state.counters["cpu_percent"] = 100.0 * cpu / (wall.elapsed() / 1000.0);
        state.counters["wall_s"] = wall.elapsed() / 1000.0;
    }
}

void BM_ConnectedIdleCpu(benchmark::State& state) {
    Fixture fixture;
    fixture.endpoints = uifixture::manyServers(int(state.range(0)));
    fixture.started();
    HomeScreen home(fixture.controller.get());
    home.resize(1040, 660);
    home.show();
    fixture.connect();
    // The controller's 2-second traffic poll (the fixture's timers are virtual).
    qint64 bytes = 1 << 20;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        bytes += 65536;
        fixture.traffic(bytes, bytes / 4);
    });
    poll.start(2000);
    runFor(10000); // the three wave cycles (9.6 s) end first
    measureIdle(state);
}
BENCHMARK(BM_ConnectedIdleCpu)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

// The yardstick: what an idle Qt process with one shown window spends here.
void BM_BareWindowIdleCpu(benchmark::State& state) {
    QWidget bare;
    bare.resize(1040, 660);
    bare.show();
    runFor(1000);
    measureIdle(state);
}
BENCHMARK(BM_BareWindowIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

// Absolute: a bare window spends next to nothing, so a ratio to it says little.
const bool kBudgets = benchbudget::add({.run = "BM_ConnectedIdleCpu/1000",
                                        .figure = "cpu_percent",
                                        .limit = 0.5,
                                        .what = "% of one core while connected and idle"});

} // namespace
