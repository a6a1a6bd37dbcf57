// One interface update after a state change: the whole home screen (power pane, servers pane
// with its model, rail) handling the controller's change signal, and the same followed by the
// repaint of the window, as a user sees it. Each runs with 5,000 servers listed and, as the
// baseline in the same run, with 1. process_cpu_ms counts every thread of the process (Qt
// hands large fills to its thread pool), per update.

#include "budget.h"
#include "support/ui_fixture.h"
#include "ui/home_screen.h"
#include "ui/server_list.h"
#include "ui/servers_pane.h"

#include <QApplication>
#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <ctime>

using uifixture::Fixture;

namespace {

double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Window {
    explicit Window(int servers) {
        fixture.endpoints = uifixture::manyServers(servers);
        fixture.started();
        fixture.connect();
        home = std::make_unique<HomeScreen>(fixture.controller.get());
        home->resize(1040, 660);
        home->show();
        QCoreApplication::processEvents();
    }
    Fixture fixture;
    std::unique_ptr<HomeScreen> home;
};

// Runs `update` once per iteration and reports the whole process's CPU per update.
template <typename Update> void measure(benchmark::State& state, Update update) {
    const double before = processCpuMs();
    for (auto _ : state)
        update();
    state.counters["process_cpu_ms"] =
        benchmark::Counter(processCpuMs() - before, benchmark::Counter::kAvgIterations);
    state.SetLabel("servers listed: " + std::to_string(state.range(0)));
}

// The traffic poll: a new snapshot (rx, tx) and one change notification.
void BM_TrafficUpdate(benchmark::State& state) {
    Window w(int(state.range(0)));
    qint64 bytes = 1 << 20;
    measure(state, [&] {
        bytes += 4096;
        w.fixture.traffic(bytes, bytes / 3);
    });
}
BENCHMARK(BM_TrafficUpdate)->Arg(1)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A change notification without a new snapshot (update or autostart fields): every pane
// re-renders from the same state.
void BM_NotifyOnly(benchmark::State& state) {
    Window w(int(state.range(0)));
    measure(state, [&] { Q_EMIT w.fixture.controller->changed(); });
}
BENCHMARK(BM_NotifyOnly)->Arg(1)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts the paint events of every widget, to check that a measured update really repainted.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// The update and the repaint it causes, as in the live window: the widgets it changed mark
// their regions and the event loop paints those (and whatever lies under them) onto the
// window's backing store.
void BM_TrafficUpdateAndRepaint(benchmark::State& state) {
    Window w(int(state.range(0)));
    PaintCounter counter;
    qApp->installEventFilter(&counter);
    qint64 bytes = 1 << 20;
    measure(state, [&] {
        bytes += 4096;
        w.fixture.traffic(bytes, bytes / 3);
        QCoreApplication::processEvents();
    });
    qApp->removeEventFilter(&counter);
    if (counter.paints < state.iterations())
        state.SkipWithError("an update repainted nothing: the figure would leave the repaint out");
    state.counters["paints"] =
        benchmark::Counter(counter.paints, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TrafficUpdateAndRepaint)
    ->Arg(1)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The update followed by a repaint of the whole window (as after the window was uncovered or
// resized): the worst case of an update's repaint.
void BM_TrafficUpdateAndWholeRepaint(benchmark::State& state) {
    Window w(int(state.range(0)));
    qint64 bytes = 1 << 20;
    measure(state, [&] {
        bytes += 4096;
        w.fixture.traffic(bytes, bytes / 3);
        w.home->repaint();
    });
}
BENCHMARK(BM_TrafficUpdateAndWholeRepaint)
    ->Arg(1)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// CPU rather than wall time: the machine the benchmarks run on is shared, and what the
// process spends on every thread is what a user's machine would spend.
const bool kBudgets =
    benchbudget::add({.run = "BM_TrafficUpdateAndRepaint/5000",
                      .figure = "process_cpu_ms",
                      .limit = 4,
                      .what = "one update with 5,000 servers, repaint included, in ms"}) &&
    benchbudget::add({.run = "BM_TrafficUpdateAndRepaint/5000",
                      .figure = "process_cpu_ms",
                      .limit = 1.5,
                      .baseline = "BM_TrafficUpdateAndRepaint/1",
                      .what = "5,000 servers listed cost little more than 1"});

} // namespace
