// Building the core configuration for a large automatic group, and writing it out as the
// runner does, from the same endpoints. 5 endpoints are the baseline in the same run: the cost
// must grow with the endpoints, not faster.
#include "budget.h"
#include "core/xray_config.h"

#include <benchmark/benchmark.h>

namespace {

RoutingProfile profile() {
    return RoutingProfile::fromJson(nlohmann::ordered_json::parse(R"({
        "ProxySites": ["geosite:youtube", "geosite:google", "geosite:telegram", "domain:x.com"],
        "ProxyIp": ["geoip:telegram"],
        "DirectSites": ["geosite:private", "geosite:category-ru", "domain:ru"],
        "DirectIp": ["geoip:private", "geoip:ru"],
        "BlockSites": ["geosite:category-ads-all"], "GlobalProxy": true})"));
}

std::vector<VlessEndpoint> endpoints(int count) {
    std::vector<VlessEndpoint> list;
    for (int i = 0; i < count; ++i)
        list.push_back(*VlessEndpoint::parse(
            QStringLiteral("vless://%1-2222-3333-4444-555555555555@10.%2.%3.1:443?security=reality"
                           "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2"
                           "&sni=www.microsoft.com&flow=xtls-rprx-vision#n%1")
                .arg(10000000 + i)
                .arg(i / 250)
                .arg(i % 250)));
    return list;
}

void BM_BuildConfig(benchmark::State& state) {
    const auto list = endpoints(int(state.range(0)));
    const RoutingProfile connection = profile();
    for (auto _ : state) {
        const auto config = buildConfig(list, connection, connection);
        benchmark::DoNotOptimize(config.size());
    }
}
BENCHMARK(BM_BuildConfig)->Arg(5)->Arg(500)->Unit(benchmark::kMillisecond);

// Compact, as the runner writes it for the core.
void BM_BuildAndSerialise(benchmark::State& state) {
    const auto list = endpoints(int(state.range(0)));
    const RoutingProfile connection = profile();
    for (auto _ : state) {
        const std::string text = buildConfig(list, connection, connection).dump();
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_BuildAndSerialise)->Arg(5)->Arg(500)->Unit(benchmark::kMillisecond);

// 100 times the endpoints may cost at most 150 times as much (the routing rules are a fixed
// part, so linear growth stays well under 100).
const bool kBudgets = benchbudget::add({.run = "BM_BuildAndSerialise/500",
                                        .figure = "cpu_ms",
                                        .limit = 5,
                                        .what = "core configuration for 500 endpoints, in ms"}) &&
                      benchbudget::add({.run = "BM_BuildAndSerialise/500",
                                        .figure = "cpu_ms",
                                        .limit = 150,
                                        .baseline = "BM_BuildAndSerialise/5",
                                        .what = "grows with the endpoints, not faster"});

} // namespace
