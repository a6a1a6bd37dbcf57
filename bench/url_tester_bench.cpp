// A latency test of 200 endpoints whose servers each add 100 ms: it should take about the
// core's start plus two measurements, not the sum over the endpoints.
#include "platform/url_tester.h"
#include "support/local_server.h"
#include "support/run_task.h"
#include "support/standin_vpn_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>

using testsupport::runTask;

namespace {

// The probe service and the VPN servers. They stand for other machines, so they may run on a
// thread of their own: then the benchmark thread carries only what the product does (the
// client's TLS, its sockets and the test core's pipe), and the CPU column shows just that.
class RemoteSide {
public:
    RemoteSide(bool ownThread, bool https, int serverCount, int delayMs) {
        if (ownThread) {
            thread_ = std::make_unique<QThread>();
            thread_->start();
            context_.moveToThread(thread_.get());
        }
        onRemoteThread([&] {
            probe_ = std::make_unique<LocalServer>(https ? LocalServer::Scheme::Https
                                                         : LocalServer::Scheme::Http);
            probe_->route("/generate_204", LocalServer::Response{.status = 204});
            probe_->setMaxPendingConnections(4096);
            for (int i = 0; i < serverCount; ++i)
                servers_.push_back(std::make_unique<StandinVpnServer>(delayMs));
        });
    }

    ~RemoteSide() {
        // Sockets are destroyed by the thread that owns them.
        onRemoteThread([&] {
            servers_.clear();
            probe_.reset();
        });
        if (thread_) {
            thread_->quit();
            thread_->wait();
        }
    }

    QUrl probeUrl() const { return probe_->url("/generate_204"); }
    std::vector<VlessEndpoint> endpoints() const {
        std::vector<VlessEndpoint> result;
        for (const auto& server : servers_) {
            VlessEndpoint endpoint;
            endpoint.uuid = "11111111-2222-3333-4444-555555555555";
            endpoint.host = "127.0.0.1";
            endpoint.port = server->port();
            result.push_back(endpoint);
        }
        return result;
    }

private:
    template <typename Job> void onRemoteThread(Job job) {
        if (thread_)
            QMetaObject::invokeMethod(&context_, job, Qt::BlockingQueuedConnection);
        else
            job();
    }

    std::unique_ptr<QThread> thread_;
    QObject context_;
    std::unique_ptr<LocalServer> probe_;
    std::vector<std::unique_ptr<StandinVpnServer>> servers_;
};

// Arguments: endpoints, delay of each VPN server in ms, 1 for an HTTPS probe (as in
// production) or 0 for plain HTTP, 1 when the remote side runs on its own thread or 0 when
// it shares the benchmark thread (then its TLS work is counted with the client's).
void BM_UrlTest(benchmark::State& state) {
    const RemoteSide remote(state.range(3) != 0, state.range(2) != 0,
                            static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const std::vector<VlessEndpoint> endpoints = remote.endpoints();
    QTemporaryDir runDir;
    XrayUrlTester tester(QStringLiteral(QVPN_STANDIN_CORE), runDir.path(), remote.probeUrl());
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
    ->ArgNames({"endpoints", "delay", "https", "remote_thread"})
    ->Args({1, 100, 1, 0})
    ->Args({200, 100, 1, 0})
    ->Args({200, 100, 0, 0})
    ->Args({1, 100, 1, 1})
    ->Args({200, 100, 1, 1})
    ->Args({200, 100, 0, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The figure that matters: a test of many endpoints against a test of one, for the
// measurements on the calling thread ("base", the former way) and on worker threads ("thr"),
// taken alternately within each iteration so both see the same machine load. Counters are
// medians over the iterations, in milliseconds; ratio_* is many/one.
// Arguments: endpoints, delay of each VPN server in ms, 1 for an HTTPS probe, 1 when the remote
// side runs on its own thread.
void BM_UrlTestRatio(benchmark::State& state) {
    const RemoteSide remote(state.range(3) != 0, state.range(2) != 0,
                            static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const std::vector<VlessEndpoint> many = remote.endpoints();
    const std::vector<VlessEndpoint> one{many.front()};
    QTemporaryDir runDir;
    const QString core = QStringLiteral(QVPN_STANDIN_CORE);
    // A long step limit: on a loaded machine a slow measurement still counts, so the ratio
    // compares whole tests rather than time-outs.
    XrayUrlTester baseline(core, runDir.path(), remote.probeUrl(),
                           {.stepLimit = std::chrono::seconds(30), .measureThreads = -1});
    XrayUrlTester threaded(core, runDir.path(), remote.probeUrl(),
                           {.stepLimit = std::chrono::seconds(30), .measureThreads = 0});
    auto timed = [](XrayUrlTester& tester, const std::vector<VlessEndpoint>& endpoints,
                    int& answered) {
        QElapsedTimer watch;
        watch.start();
        const LatencyResults results = runTask(tester.test(endpoints), std::chrono::seconds(60));
        const double elapsed = static_cast<double>(watch.nsecsElapsed()) / 1e6;
        answered = 0;
        for (const QString& key : results.keys())
            answered += results.value(key).has_value();
        return elapsed;
    };
    std::vector<double> baseOne, baseMany, threadOne, threadMany;
    int answeredBase = 0;
    int answeredThreads = 0;
    int answeredOne = 0;
    for (auto _ : state) {
        baseOne.push_back(timed(baseline, one, answeredOne));
        baseMany.push_back(timed(baseline, many, answeredBase));
        threadOne.push_back(timed(threaded, one, answeredOne));
        threadMany.push_back(timed(threaded, many, answeredThreads));
    }
    state.counters["one_base"] = median(baseOne);
    state.counters["many_base"] = median(baseMany);
    state.counters["ratio_base"] = median(baseMany) / median(baseOne);
    state.counters["one_thr"] = median(threadOne);
    state.counters["many_thr"] = median(threadMany);
    state.counters["ratio_thr"] = median(threadMany) / median(threadOne);
    state.counters["threads"] = std::max(1, QThread::idealThreadCount());
    state.counters["answered_base"] = answeredBase;
    state.counters["answered_thr"] = answeredThreads;
}
BENCHMARK(BM_UrlTestRatio)
    ->ArgNames({"endpoints", "delay", "https", "remote_thread"})
    ->Args({200, 100, 1, 1})
    ->Args({200, 100, 1, 0})
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
