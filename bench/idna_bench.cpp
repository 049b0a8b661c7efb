// Long hosts through domain to ASCII: one as long as the longest subscription link accepted
// (8 KiB), and sixteen times that, as a host in a subscription body may be. Goal: the 8 KiB
// host well under 10 ms, and bytes per second about the same at both lengths (the time grows
// with n log n at most, never with n squared): the two lengths are also measured side by side
// ("LongVsShort"), which the goal reads.

#include <benchmark/benchmark.h>

#include <string>

#include "side_by_side.h"
#include "url/idna.h"

namespace ombrel::url {
namespace {

// A letter with marks of two classes in the reverse of their canonical order, so that the
// whole run must be reordered.
std::string host_of_marks(std::size_t bytes) {
    std::string host = "a";
    while (host.size() < bytes) host += "\xCC\x81\xCC\x96";  // U+0301 (230), U+0316 (220)
    return host + ".example";
}

// An xn-- label of distinct and repeated ideographs, which decodes, passes the label checks
// and is encoded again; about `bytes` long.
std::string host_of_punycode(std::size_t bytes) {
    std::u32string label;
    for (std::size_t k = 0; k < bytes / 3; ++k)
        label += static_cast<char32_t>(0x4E00 + (k * 7919) % 20000);
    return "xn--" + punycode_encode(label).value() + ".example";
}

void run(benchmark::State& state, const std::string& host) {
    for (auto _ : state) {
        auto ascii = domain_to_ascii(host);
        if (!ascii) {
            state.SkipWithError("the host was refused");
            break;
        }
        benchmark::DoNotOptimize(ascii);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * host.size()));
    state.counters["host_KiB"] = static_cast<double>(host.size()) / 1024;
}

void BM_HostOfMarks(benchmark::State& state) {
    run(state, host_of_marks(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_HostOfMarks)->Arg(8 << 10)->Arg(128 << 10)->Unit(benchmark::kMillisecond);

void BM_HostOfPunycode(benchmark::State& state) {
    run(state, host_of_punycode(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_HostOfPunycode)->Arg(8 << 10)->Arg(128 << 10)->Unit(benchmark::kMillisecond);

// The long host (the first argument) against the short one, side by side: the time of a call
// on each. The short one's side makes as many calls as it is times shorter.
void long_vs_short(benchmark::State& state, std::string (*host_of)(std::size_t)) {
    const auto long_bytes = static_cast<std::size_t>(state.range(0));
    const auto short_bytes = static_cast<std::size_t>(state.range(1));
    auto side = [](std::string host, int calls) {
        return [host = std::move(host), calls] {
            return bench::per_call(bench::Clock::wall, calls, [&] {
                auto ascii = domain_to_ascii(host);
                benchmark::DoNotOptimize(ascii);
                return ascii.ok();
            });
        };
    };
    bench::side_by_side(state, side(host_of(long_bytes), 1),
                        side(host_of(short_bytes), static_cast<int>(long_bytes / short_bytes)));
}

void BM_HostOfMarksLongVsShort(benchmark::State& state) {
    long_vs_short(state, host_of_marks);
}
BENCHMARK(BM_HostOfMarksLongVsShort)->Args({128 << 10, 8 << 10})->Iterations(31)->Unit(benchmark::kMillisecond);

void BM_HostOfPunycodeLongVsShort(benchmark::State& state) {
    long_vs_short(state, host_of_punycode);
}
BENCHMARK(BM_HostOfPunycodeLongVsShort)->Args({128 << 10, 8 << 10})->Iterations(31)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel::url
