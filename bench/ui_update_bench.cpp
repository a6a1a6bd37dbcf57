// One interface update after a state change, with 5,000 servers listed: the whole home screen
// (power pane, servers pane with its model, rail) handling the controller's change signal, and
// the same followed by the repaint of the window.

#include "support/ui_fixture.h"
#include "ui/home_screen.h"
#include "ui/server_list.h"
#include "ui/servers_pane.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

using uifixture::Fixture;

namespace {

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

// The traffic poll: a new snapshot (rx, tx) and one change notification.
void BM_TrafficUpdate(benchmark::State& state) {
    Window w(int(state.range(0)));
    qint64 bytes = 1 << 20;
    for (auto _ : state) {
        bytes += 4096;
        w.fixture.traffic(bytes, bytes / 3);
    }
    state.SetLabel("servers listed: " + std::to_string(state.range(0)));
}
BENCHMARK(BM_TrafficUpdate)->Arg(5000)->Unit(benchmark::kMillisecond);

// A change notification without a new snapshot (update or autostart fields): every pane
// re-renders from the same state.
void BM_NotifyOnly(benchmark::State& state) {
    Window w(int(state.range(0)));
    for (auto _ : state)
        Q_EMIT w.fixture.controller->changed();
}
BENCHMARK(BM_NotifyOnly)->Arg(5000)->Unit(benchmark::kMillisecond);

// The update and the repaint of the whole window that follows it.
void BM_TrafficUpdateAndRepaint(benchmark::State& state) {
    Window w(int(state.range(0)));
    qint64 bytes = 1 << 20;
    for (auto _ : state) {
        bytes += 4096;
        w.fixture.traffic(bytes, bytes / 3);
        w.home->repaint();
    }
}
BENCHMARK(BM_TrafficUpdateAndRepaint)->Arg(5000)->Unit(benchmark::kMillisecond);

} // namespace
