// CPU use of the window while connected and idle: the home screen at 1040 x 660, connected,
// the waves finished, the ring and the pill ticking every second and a traffic poll every
// 2 seconds (as the controller's timer does) updating the counters. Measures the process's CPU
// time over QVPN_IDLE_SECONDS (default 60) of wall time with the real event loop.
//   QT_QPA_PLATFORM=offscreen ui_idle_bench

#include "support/ui_fixture.h"
#include "ui/home_screen.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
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

void BM_ConnectedIdleCpu(benchmark::State& state) {
    const int seconds = qEnvironmentVariableIsSet("QVPN_IDLE_SECONDS")
                            ? qEnvironmentVariableIntValue("QVPN_IDLE_SECONDS")
                            : 60;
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
BENCHMARK(BM_ConnectedIdleCpu)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
