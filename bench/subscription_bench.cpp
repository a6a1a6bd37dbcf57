// Parsing a large subscription and building its server list, and the DNS step's lookup count.
// 50 links are the baseline in the same run: 5,000 must cost about 100 times as much, not more.
#include "budget.h"
#include "core/servers.h"
#include "core/subscription.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace {

// Each line is a vless link with its own id suffix, host and port, and a percent-encoded name from
// five, followed by the index so that every name differs. For i = 1: id 10000001-…,
// node1.example.net:444, the second name, then " 1".
QString subscriptionBody(int count) {
    static const char* names[] = {"🇩🇪 Frankfurt", "🇳🇱 Amsterdam Wi-Fi", "🇫🇮 Helsinki LTE",
                                  "🇸🇬 Singapore", "🇺🇸 New York"};
    QString body;
    for (int i = 0; i < count; ++i) {
        // The port 443 + i % 1000 stays within 443 to 1442, and repeats from i = 1000 on, but the
        // host still differs.
        body += QStringLiteral("vless://%1-2222-3333-4444-555555555555@node%2.example.net:%3"
                               "?security=reality&encryption=none&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBU"
                               "lXA7wHBWcBrjqnAw&headerType=none&fp=chrome&type=tcp&flow=xtls-"
                               "rprx-vision&sni=www.microsoft.com&sid=6ba85179e30d4fc2#")
                    .arg(10000000 + i)
                    .arg(i)
                    .arg(443 + i % 1000) +
                QString::fromUtf8(QByteArray(names[i % 5]).toPercentEncoding()) +
                QStringLiteral(" %1\n").arg(i);
    }
    return body;
}

// state.range(0) must equal the number of links in body, or every iteration is skipped with an
// error, which also fails any budget on that run.
void parseAndList(benchmark::State& state, const QString& body) {
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        const auto endpoints = parseEndpoints(body);
        const auto list = buildServerList(endpoints);
        benchmark::DoNotOptimize(list.data());
        if (endpoints.size() != count)
            state.SkipWithError("wrong endpoint count");
    }
}

void BM_ParsePlainAndList(benchmark::State& state) {
    parseAndList(state, subscriptionBody(int(state.range(0))));
}
BENCHMARK(BM_ParsePlainAndList)->Arg(50)->Arg(5000)->Unit(benchmark::kMillisecond);

// The body is base64 of its UTF-8 bytes, so this run also pays for the decoding; Latin-1 suffices
// because base64 output is ASCII.
void BM_ParseBase64AndList(benchmark::State& state) {
    parseAndList(state,
                 QString::fromLatin1(subscriptionBody(int(state.range(0))).toUtf8().toBase64()));
}
BENCHMARK(BM_ParseBase64AndList)->Arg(50)->Arg(5000)->Unit(benchmark::kMillisecond);

// The ratio budget allows the 5,000-link run up to 150 times the 50-link run, for 100 times the
// links.
const bool kBudgets =
    benchbudget::add({.run = "BM_ParseBase64AndList/5000",
                      .figure = "cpu_ms",
                      .limit = 20,
                      .what = "subscription of 5,000 links: parse + server list, in ms"}) &&
    benchbudget::add({.run = "BM_ParseBase64AndList/5000",
                      .figure = "cpu_ms",
                      .limit = 150,
                      .baseline = "BM_ParseBase64AndList/50",
                      .what = "grows with the links, not faster"}) &&
    benchbudget::add({.run = "BM_ParsePlainAndList/5000",
                      .figure = "cpu_ms",
                      .limit = 20,
                      .what = "subscription of 5,000 links as plain text, in ms"});

// countingLookup is a plain function with no captures, so the count lives here and is reset each
// iteration.
int g_lookups = 0;

QCoro::Task<std::optional<QString>> countingLookup(QString host, std::chrono::milliseconds) {
    ++g_lookups;
    // The answer depends only on the name's length: "host0.example" has 13 characters, giving
    // 198.51.100.13.
    co_return QStringLiteral("198.51.100.%1").arg(host.size());
}

// 50 endpoints on 5 host names: the DNS step must look each name up exactly once.
void BM_Resolve50EndpointsOn5Hosts(benchmark::State& state) {
    // i % 5 yields five host names, host0 to host4, on ports 1000 to 1049, so 50 endpoints share 5
    // names.
    std::vector<VlessEndpoint> endpoints;
    for (int i = 0; i < 50; ++i)
        endpoints.push_back(*VlessEndpoint::parse(
            QStringLiteral("vless://id@host%1.example:%2").arg(i % 5).arg(1000 + i)));
    int lastCount = 0;
    for (auto _ : state) {
        g_lookups = 0;
        const auto resolved = testsupport::runTask(resolveEndpoints(endpoints, countingLookup));
        lastCount = g_lookups;
        if (lastCount != 5 || resolved.size() != 50)
            state.SkipWithError("lookups per call differ from the distinct host count");
    }
    // Taken from the last iteration; with a limit of 5, any extra lookup misses the budget.
    state.counters["lookups_per_call"] = lastCount;
}
BENCHMARK(BM_Resolve50EndpointsOn5Hosts);

// A run that looked a name up twice stops with an error, which fails this budget too.
const bool kLookupBudget = benchbudget::add({.run = "BM_Resolve50EndpointsOn5Hosts",
                                             .figure = "lookups_per_call",
                                             .limit = 5,
                                             .what = "one lookup per distinct host name (5)"});

} // namespace
