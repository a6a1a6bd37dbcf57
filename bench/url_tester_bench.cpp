// A latency test of 200 endpoints whose servers each add 100 ms: it should take about the
// core's start plus two measurements, not the sum over the endpoints.
#include "platform/url_tester.h"
#include "support/local_server.h"
#include "support/run_task.h"
#include "support/standin_vpn_server.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>

using testsupport::runTask;

namespace {

void BM_UrlTest(benchmark::State& state) {
    // Third argument: 1 for an HTTPS probe (as in production), 0 for plain HTTP, which shows
    // the tester's own scaling without the TLS work of both ends sharing this one thread.
    LocalServer probe(state.range(2) ? LocalServer::Scheme::Https : LocalServer::Scheme::Http);
    probe.route("/generate_204", LocalServer::Response{.status = 204});
    std::vector<std::unique_ptr<StandinVpnServer>> servers;
    std::vector<VlessEndpoint> endpoints;
    for (int i = 0; i < state.range(0); ++i) {
        servers.push_back(std::make_unique<StandinVpnServer>(static_cast<int>(state.range(1))));
        VlessEndpoint endpoint;
        endpoint.uuid = "11111111-2222-3333-4444-555555555555";
        endpoint.host = "127.0.0.1";
        endpoint.port = servers.back()->port();
        endpoints.push_back(endpoint);
    }
    QTemporaryDir runDir;
    XrayUrlTester tester(QStringLiteral(QVPN_STANDIN_CORE), runDir.path(),
                         probe.url("/generate_204"));
    int answered = 0;
    for (auto _ : state) {
        const LatencyResults results = runTask(tester.test(endpoints), std::chrono::seconds(60));
        answered = 0;
        for (const QString& key : results.keys())
            answered += results.value(key).has_value();
    }
    state.counters["answered"] = answered;
    state.counters["endpoints"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_UrlTest)
    ->Args({1, 100, 1})
    ->Args({200, 100, 1})
    ->Args({200, 100, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
