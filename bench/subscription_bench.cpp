// Reading a large subscription body: the JSON text into servers, in one pass. Goals: at
// most half the time nlohmann-json takes only to parse the same body into its values; at
// most twice the body's size of extra memory at the peak; and linear in the count of
// configurations, time and memory per configuration within 20 % from 100 to 10,000.
//
// Figures: us_per_config (processor time) and KB_per_config (the peak's extra memory per
// configuration), and peak_x_body (that peak over the body's size). The times that the goals
// compare are also measured side by side ("VsNlohmannParse", "LargeVsSmall"), which the goals
// read; the peaks are counted bytes, the same from one run to the next, and compare as they are.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <string>
#include <variant>
#include <vector>

#include "alloc_meter.h"
#include "side_by_side.h"
#include "subscription/server_list.h"

namespace ombrel::subscription {
namespace {

// One complete configuration as providers send them: inbounds, the proxy outbound with
// REALITY, freedom and blackhole, DNS, routing and policy.
std::string configuration(int n) {
    std::string id = std::to_string(n);
    return R"({"remarks":"\ud83c\udde9\ud83c\uddea Frankfurt )" + id +
           R"( [LTE] \ud83c\uddf7\ud83c\uddfa","log":{"loglevel":"warning"},
"dns":{"servers":["1.1.1.1","8.8.8.8",{"address":"77.88.8.8","domains":["geosite:category-ru","domain:yandex.ru"],"skipFallback":true}],"queryStrategy":"UseIPv4"},
"inbounds":[{"tag":"socks","port":10808,"listen":"127.0.0.1","protocol":"socks","settings":{"udp":true,"auth":"noauth"},"sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":true}},
{"tag":"http","port":10809,"listen":"127.0.0.1","protocol":"http","settings":{"allowTransparent":false}}],
"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"de-)" +
           id + R"(.nodes.example.com","port":443,"users":[{"id":"3f1c2a9e-8d4b-4c6f-9a1e-)" +
           std::to_string(100000000000 + n) +
           R"(","encryption":"none","flow":"xtls-rprx-vision","level":0}]}]},
"streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.microsoft.com","fingerprint":"chrome","show":false,"publicKey":"Xk9yZ2V0aGlzLWlzLWEtZmFrZS1wdWJsaWMta2V5LTQz","shortId":"6ba85179e30d4fc2","spiderX":"/"},"tcpSettings":{"header":{"type":"none"}}},
"mux":{"enabled":false,"concurrency":-1}},
{"tag":"direct","protocol":"freedom","settings":{"domainStrategy":"UseIP"}},
{"tag":"block","protocol":"blackhole","settings":{"response":{"type":"http"}}}],
"routing":{"domainStrategy":"IPIfNonMatch","rules":[
{"type":"field","outboundTag":"direct","domain":["geosite:private","geosite:category-ru","domain:gosuslugi.ru","domain:sberbank.ru","domain:vk.com"]},
{"type":"field","outboundTag":"block","domain":["geosite:category-ads-all","domain:doubleclick.net"]},
{"type":"field","inboundTag":["api"],"outboundTag":"api"},
{"type":"field","outboundTag":"direct","ip":["geoip:private","geoip:ru","192.168.0.0/16","10.0.0.0/8"]},
{"type":"field","outboundTag":"proxy","network":"tcp,udp"}]},
"policy":{"levels":{"0":{"handshake":4,"connIdle":300,"uplinkOnly":1,"downlinkOnly":1,"statsUserUplink":false}},"system":{"statsOutboundUplink":false}}})";
}

std::string body_of(int count) {
    std::string body = "[";
    for (int i = 0; i < count; ++i) {
        if (i) body += ",\n";
        body += configuration(i);
    }
    return body + "]";
}

std::size_t read_body(const std::string& body) {
    return servers_from_body(body).value().servers.size();
}

void BM_SubscriptionBodyToServers(benchmark::State& state) {
    const auto count = static_cast<double>(state.range(0));
    const std::string body = body_of(static_cast<int>(state.range(0)));
    const std::clock_t start = std::clock();
    for (auto _ : state) benchmark::DoNotOptimize(read_body(body));
    const double cpu_us = 1e6 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;

    bench::reset_peak_allocation();
    benchmark::DoNotOptimize(read_body(body));
    const auto peak = static_cast<double>(bench::peak_extra_allocation());
    state.counters["us_per_config"] = cpu_us / static_cast<double>(state.iterations()) / count;
    state.counters["body_MB"] = static_cast<double>(body.size()) / (1 << 20);
    state.counters["peak_extra_MB"] = peak / (1 << 20);
    state.counters["peak_x_body"] = peak / static_cast<double>(body.size());
    state.counters["KB_per_config"] = peak / 1024 / count;
}
// Each figure is the median of five runs: a machine that others load shifts single runs a lot.
BENCHMARK(BM_SubscriptionBodyToServers)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The yardstick: nlohmann-json's own parse of the same body into its values, nothing more.
void BM_NlohmannParse(benchmark::State& state) {
    const std::string body = body_of(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
}
BENCHMARK(BM_NlohmannParse)->Arg(1000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The processor time of one call of `work` on the calling thread.
template <class Work>
auto cpu_per_call(int calls, Work work) {
    return [calls, work] {
        return bench::per_call(bench::Clock::thread_cpu, calls, [&] {
            work();
            return true;
        });
    };
}

// The body read into servers against nlohmann-json's parse of it, side by side.
void BM_SubscriptionBodyToServersVsNlohmannParse(benchmark::State& state) {
    const std::string body = body_of(static_cast<int>(state.range(0)));
    bench::side_by_side(state, cpu_per_call(1, [&] { benchmark::DoNotOptimize(read_body(body)); }),
                        cpu_per_call(1, [&] { benchmark::DoNotOptimize(nlohmann::json::parse(body)); }));
}
BENCHMARK(BM_SubscriptionBodyToServersVsNlohmannParse)->Arg(1000)->Iterations(41)->Unit(benchmark::kMillisecond);

// The time per configuration of a large body (the first argument, in configurations) against
// a small one, side by side. The small one's side reads it as many times as it is smaller.
void BM_SubscriptionBodyToServersLargeVsSmall(benchmark::State& state) {
    const int large = static_cast<int>(state.range(0)), small = static_cast<int>(state.range(1));
    const std::string large_body = body_of(large), small_body = body_of(small);
    auto per_config = [](int count, int calls, const std::string& body) {
        return [count, side = cpu_per_call(calls, [&body] { benchmark::DoNotOptimize(read_body(body)); })] {
            auto seconds = side();
            return seconds ? std::optional(*seconds / count) : std::nullopt;
        };
    };
    bench::side_by_side(state, per_config(large, 1, large_body), per_config(small, large / small, small_body));
}
BENCHMARK(BM_SubscriptionBodyToServersLargeVsSmall)->Args({10000, 100})->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel::subscription
