// Building the core configuration for a large automatic group.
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

void BM_BuildConfig500Endpoints(benchmark::State& state) {
    std::vector<VlessEndpoint> endpoints;
    for (int i = 0; i < 500; ++i)
        endpoints.push_back(*VlessEndpoint::parse(
            QStringLiteral("vless://%1-2222-3333-4444-555555555555@10.%2.%3.1:443?security=reality"
                           "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2"
                           "&sni=www.microsoft.com&flow=xtls-rprx-vision#n%1")
                .arg(10000000 + i)
                .arg(i / 250)
                .arg(i % 250)));
    const RoutingProfile connection = profile();
    for (auto _ : state) {
        const auto config = buildConfig(endpoints, connection, connection);
        benchmark::DoNotOptimize(config.size());
    }
}
BENCHMARK(BM_BuildConfig500Endpoints)->Unit(benchmark::kMillisecond);

void BM_BuildAndSerialise500Endpoints(benchmark::State& state) {
    std::vector<VlessEndpoint> endpoints;
    for (int i = 0; i < 500; ++i)
        endpoints.push_back(*VlessEndpoint::parse(
            QStringLiteral("vless://id-%1@10.0.%2.%3:443?security=reality&pbk=K&sid=01")
                .arg(i)
                .arg(i / 250)
                .arg(i % 250)));
    const RoutingProfile connection = profile();
    for (auto _ : state) {
        const std::string text = buildConfig(endpoints, connection, connection).dump(2);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_BuildAndSerialise500Endpoints)->Unit(benchmark::kMillisecond);

} // namespace
