// Parsing a large subscription and building its server list, and the DNS step's lookup count.
#include "core/servers.h"
#include "core/subscription.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace {

QString subscriptionBody(int count) {
    static const char* names[] = {"🇩🇪 Frankfurt", "🇳🇱 Amsterdam Wi-Fi", "🇫🇮 Helsinki LTE",
                                  "🇸🇬 Singapore", "🇺🇸 New York"};
    QString body;
    for (int i = 0; i < count; ++i) {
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

void parseAndList(benchmark::State& state, const QString& body) {
    for (auto _ : state) {
        const auto endpoints = parseEndpoints(body);
        const auto list = buildServerList(endpoints);
        benchmark::DoNotOptimize(list.data());
        if (endpoints.size() != 5000)
            state.SkipWithError("wrong endpoint count");
    }
}

void BM_Parse5000PlainAndList(benchmark::State& state) {
    parseAndList(state, subscriptionBody(5000));
}
BENCHMARK(BM_Parse5000PlainAndList)->Unit(benchmark::kMillisecond);

void BM_Parse5000Base64AndList(benchmark::State& state) {
    parseAndList(state, QString::fromLatin1(subscriptionBody(5000).toUtf8().toBase64()));
}
BENCHMARK(BM_Parse5000Base64AndList)->Unit(benchmark::kMillisecond);

int g_lookups = 0;

QCoro::Task<std::optional<QString>> countingLookup(QString host, std::chrono::milliseconds) {
    ++g_lookups;
    co_return QStringLiteral("198.51.100.%1").arg(host.size());
}

// 50 endpoints on 5 host names: the DNS step must look each name up exactly once.
void BM_Resolve50EndpointsOn5Hosts(benchmark::State& state) {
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
    state.counters["lookups_per_call"] = lastCount;
}
BENCHMARK(BM_Resolve50EndpointsOn5Hosts);

} // namespace
