#pragma once
// Two figures whose goal compares them are measured side by side. On a machine that others
// load, the same benchmark moves by half from one minute to the next, so a ratio of two
// figures timed minutes apart tells more about the machine than about the code. Here each
// iteration of a benchmark is one round that measures both sides, one after the other (their
// order alternating from round to round), and the comparison is the median over the rounds
// of each round's ratio.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace ombrel::bench {

enum class Clock {
    wall,        // elapsed time
    thread_cpu,  // the processor time of the calling thread, which a loaded machine disturbs less
};

inline double seconds_on(Clock clock) {
    if (clock == Clock::wall)
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds per call over `calls` calls of `work`, which says whether it succeeded; nothing when
// a call failed. A short side makes several calls, so that both sides of a round last about
// as long and meet the same moments of the machine.
template <class Work>
std::optional<double> per_call(Clock clock, int calls, Work&& work) {
    const double start = seconds_on(clock);
    for (int i = 0; i < calls; ++i)
        if (!work()) return std::nullopt;
    return (seconds_on(clock) - start) / calls;
}

// Runs one round per iteration of `state`: `a` then `b`, or `b` then `a`, by turns. Each side
// returns its figure for the round (a time, or a time per unit of work), or nothing when it
// failed. Reports the median over the rounds of a's figure over b's as the counter "a_over_b",
// and its inverse as "b_over_a". An odd count of rounds makes the median one of them. A first
// round, uncounted, meets the cold caches and grows the allocator's heap to the work.
template <class A, class B>
void side_by_side(benchmark::State& state, A&& a, B&& b) {
    if (!a() || !b()) {
        state.SkipWithError("a side of the comparison failed");
        return;
    }
    std::vector<double> ratios;
    bool a_first = true;
    for (auto _ : state) {
        std::optional<double> fa, fb;
        if (a_first) {
            fa = a();
            if (fa) fb = b();
        } else {
            fb = b();
            if (fb) fa = a();
        }
        a_first = !a_first;
        if (!fa || !fb || *fb <= 0) {
            state.SkipWithError("a side of the comparison failed");
            ratios.clear();
            break;
        }
        ratios.push_back(*fa / *fb);
    }
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    const std::size_t mid = ratios.size() / 2;
    const double median =
        ratios.size() % 2 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2;
    state.counters["a_over_b"] = median;
    state.counters["b_over_a"] = median > 0 ? 1 / median : 0.0;
}

}  // namespace ombrel::bench
