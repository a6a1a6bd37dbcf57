// A latency test of 200 endpoints whose servers each add 100 ms: it should take about the
// core's start plus two measurements, not the sum over the endpoints.
#include "budget.h"
#include "core/service_settings.h"
#include "platform/url_tester.h"
#include "support/run_task.h"
#include "url_tester_remote.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>

using testsupport::runTask;

namespace {

using remote_side::Probe;

// The remote side for one benchmark: in a process of its own with `threads` server threads, or
// with 0 on the benchmark thread (then its work is counted with the client's).
class RemoteEnd {
public:
    RemoteEnd(int threads, Probe probe, int servers, int delayMs) {
        if (threads <= 0) {
            inProcess_ = std::make_unique<remote_side::RemoteSide>(0, probe, servers, delayMs);
            probeUrl_ = inProcess_->probeUrl();
            ports_ = inProcess_->serverPorts();
            return;
        }
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(QVPN_URL_TESTER_REMOTE),
                       {QString::number(servers), QString::number(delayMs),
                        QString::number(static_cast<int>(probe)), QString::number(threads)});
        QElapsedTimer clock;
        clock.start();
        while (!process_.canReadLine() && process_.state() != QProcess::NotRunning &&
               clock.elapsed() < 60000)
            process_.waitForReadyRead(1000);
        const QList<QByteArray> words = process_.readLine().trimmed().split(' ');
        if (words.size() < 3 || words[0] != "ready")
            throw std::runtime_error("the remote side did not start");
        probeUrl_ = QUrl::fromEncoded(words[1]);
        // Its probe host's certificate comes from a CA of its own.
        if (!trustExtraCertificates(QFile::decodeName(words[2])))
            throw std::runtime_error("the remote side's CA cannot be trusted");
        for (qsizetype i = 3; i < words.size(); ++i)
            ports_.push_back(static_cast<quint16>(words[i].toUInt()));
    }
    ~RemoteEnd() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.closeWriteChannel();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }
    RemoteEnd(const RemoteEnd&) = delete;
    RemoteEnd& operator=(const RemoteEnd&) = delete;

    QUrl probeUrl() const { return probeUrl_; }
    // CPU time of the remote side's process so far in milliseconds (0 when it runs here).
    double cpuMilliseconds() const {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(process_.processId()));
        if (process_.state() != QProcess::Running || !stat.open(QIODevice::ReadOnly))
            return 0;
        // utime and stime, the 14th and 15th fields, counted after the command's parenthesis.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
        return ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::vector<VlessEndpoint> endpoints() const {
        std::vector<VlessEndpoint> result;
        for (const quint16 port : ports_) {
            VlessEndpoint endpoint;
            endpoint.uuid = "11111111-2222-3333-4444-555555555555";
            endpoint.host = "127.0.0.1";
            endpoint.port = port;
            result.push_back(endpoint);
        }
        return result;
    }

private:
    std::unique_ptr<remote_side::RemoteSide> inProcess_;
    QProcess process_;
    QUrl probeUrl_;
    std::vector<quint16> ports_;
};

// Arguments: endpoints, delay of each VPN server in ms, the probe host (a `Probe`: 0 plain
// HTTP, 1 HTTPS through QSslServer, 2 HTTPS through TlsProbeHost), the remote side's server
// threads (0: everything on the benchmark thread, its work counted with the client's; n: in
// a process of its own, the probe host on a thread, the servers over n more), the tester's
// measureThreads (-1: the calling thread, 0: one per core, n: n workers).
void BM_UrlTest(benchmark::State& state) {
    const RemoteEnd remote(static_cast<int>(state.range(3)), static_cast<Probe>(state.range(2)),
                           static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const std::vector<VlessEndpoint> endpoints = remote.endpoints();
    QTemporaryDir runDir;
    XrayUrlTester tester(QStringLiteral(QVPN_STANDIN_CORE), runDir.path(), remote.probeUrl(),
                         {.measureThreads = static_cast<int>(state.range(4))});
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
    ->ArgNames({"endpoints", "delay", "probe", "remote_threads", "measure_threads"})
    ->Args({1, 100, 1, 0, 0})
    ->Args({200, 100, 1, 0, 0})
    ->Args({200, 100, 0, 0, 0})
    ->Args({1, 100, 2, 4, 0})
    ->Args({200, 100, 2, 4, 0})
    ->Args({200, 100, 1, 4, 0})
    ->Args({200, 100, 0, 4, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// CPU time so far of this process (the client; with the remote side when it runs here) and of
// its ended children (the test cores), in milliseconds.
struct CpuTimes {
    double self = 0;
    double children = 0;
};
CpuTimes cpuTimes() {
    const auto milliseconds = [](int who) {
        rusage usage{};
        ::getrusage(who, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    };
    return {milliseconds(RUSAGE_SELF), milliseconds(RUSAGE_CHILDREN)};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The figure that matters: a test of many endpoints against a test of one with the same
// tester, taken alternately within each iteration so both see the same machine load.
// Counters are medians over the iterations, in milliseconds; ratio is the median of the
// per-pair ratios many/one, with ratio_min and ratio_max.
// Arguments as for BM_UrlTest, and new_tester: 0 for one tester for every test (it keeps the
// probe host's sessions from test to test, as the program does), 1 for a new one per test
// (the program's first test). CPU times of the test of many, medians in ms: cpu_client of this
// process (the remote side's too when it runs here), cpu_core of the test core, cpu_remote of
// the remote side's process; cpu_client_one the client's CPU of the tests of one;
// latency_many is the median latency those tests reported;
// resumed_many and full_many their TLS handshakes with the probe host (medians).
void BM_UrlTestRatio(benchmark::State& state) {
    const RemoteEnd remote(static_cast<int>(state.range(3)), static_cast<Probe>(state.range(2)),
                           static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const std::vector<VlessEndpoint> many = remote.endpoints();
    const std::vector<VlessEndpoint> one{many.front()};
    QTemporaryDir runDir;
    // A long step limit: on a loaded machine a slow measurement still counts, so the ratio
    // compares whole tests rather than time-outs.
    const UrlTesterLimits limits{.stepLimit = std::chrono::seconds(30),
                                 .measureThreads = static_cast<int>(state.range(4))};
    const bool newTester = state.range(5) != 0;
    auto tester = std::make_unique<XrayUrlTester>(QStringLiteral(QVPN_STANDIN_CORE), runDir.path(),
                                                  remote.probeUrl(), limits);
    std::vector<double> oneTimes, manyTimes, clientCpu, coreCpu, remoteCpu, reported;
    std::vector<double> resumed, full, clientCpuOne;
    auto timed = [&](const std::vector<VlessEndpoint>& endpoints, int& answered) {
        if (newTester)
            tester = std::make_unique<XrayUrlTester>(QStringLiteral(QVPN_STANDIN_CORE),
                                                     runDir.path(), remote.probeUrl(), limits);
        const CpuTimes before = cpuTimes();
        const double remoteBefore = remote.cpuMilliseconds();
        QElapsedTimer watch;
        watch.start();
        const LatencyResults results = runTask(tester->test(endpoints), std::chrono::seconds(60));
        const double elapsed = static_cast<double>(watch.nsecsElapsed()) / 1e6;
        const CpuTimes after = cpuTimes();
        if (endpoints.size() > 1) {
            clientCpu.push_back(after.self - before.self);
            coreCpu.push_back(after.children - before.children);
            remoteCpu.push_back(remote.cpuMilliseconds() - remoteBefore);
            resumed.push_back(tester->lastHandshakes().resumed);
            full.push_back(tester->lastHandshakes().full);
        } else {
            clientCpuOne.push_back(after.self - before.self);
        }
        answered = 0;
        for (const QString& key : results.keys()) {
            const std::optional<int> latency = results.value(key);
            answered += latency.has_value();
            if (latency && endpoints.size() > 1)
                reported.push_back(*latency);
        }
        return elapsed;
    };
    int answeredOne = 0;
    int answeredMany = 0;
    for (auto _ : state) {
        oneTimes.push_back(timed(one, answeredOne));
        manyTimes.push_back(timed(many, answeredMany));
    }
    // Each test of many against the test of one just before it, under the same load.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < manyTimes.size(); ++i)
        ratios.push_back(manyTimes[i] / oneTimes[i]);
    state.counters["one"] = median(oneTimes);
    state.counters["many"] = median(manyTimes);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["answered"] = answeredMany;
    // CPU of the test of many: the client's process and the test core.
    state.counters["cpu_client"] = median(clientCpu);
    state.counters["cpu_client_one"] = median(clientCpuOne);
    state.counters["cpu_core"] = median(coreCpu);
    state.counters["cpu_remote"] = median(remoteCpu);
    // What the tests of many reported per endpoint (each server adds `delay`): the rest is
    // the wait for the CPU while 200 handshakes are in flight.
    state.counters["latency_many"] = median(reported);
    state.counters["resumed_many"] = median(resumed);
    state.counters["full_many"] = median(full);
}
BENCHMARK(BM_UrlTestRatio)
    ->ArgNames({"endpoints", "delay", "probe", "remote_threads", "measure_threads", "new_tester"})
    // The fair set-up: the remote side in a process of its own with a lean probe host; the
    // tester on 2 workers, 1 worker and the calling thread; and the program's first test, with
    // no session kept yet.
    ->Args({200, 100, 2, 4, 2, 0})
    ->Args({200, 100, 2, 4, 1, 0})
    ->Args({200, 100, 2, 4, -1, 0})
    ->Args({200, 100, 2, 4, 2, 1})
    // The floor under any TLS work: the same through a plain HTTP probe.
    ->Args({200, 100, 0, 4, 2, 0})
    // Small enough to count the client's instructions under callgrind, which load cannot
    // sway: valgrind --tool=callgrind url_tester_bench --benchmark_filter='Ratio/endpoints:40/'
    ->Args({40, 100, 2, 4, 2, 0})
    ->Args({40, 100, 2, 4, 2, 1})
    ->Args({40, 100, 0, 4, 2, 0})
    // For comparison: everything on the benchmark thread, the probe host a QSslServer (which
    // never resumes a session).
    ->Args({200, 100, 1, 0, 2, 0})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The client's CPU is counted for the whole process (every thread of the tester), never the
// benchmark thread's alone.
const char* const kFairRow =
    "BM_UrlTestRatio/endpoints:200/delay:100/probe:2/remote_threads:4/measure_threads:2/"
    "new_tester:0";
const bool kBudgets = benchbudget::add({.run = kFairRow,
                                        .figure = "cpu_client",
                                        .limit = 400,
                                        .what = "client CPU of a test of 200 endpoints, in ms"}) &&
                      benchbudget::add({.run = kFairRow,
                                        .figure = "ratio",
                                        .limit = 3,
                                        .what = "a test of 200 against a test of one, same run"});

} // namespace
