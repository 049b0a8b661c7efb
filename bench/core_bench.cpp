// The core's start and one probe through it, with Debian's v2ray as the core (through the test
// shim). Each figure is also given as "x_connect": its time over a bare TCP connect on
// loopback, timed between the benchmark's own iterations. The number to beat for the start is
// the core's own start ("CoreOwnStart": the core folder's program given the same arguments,
// environment, folder and configuration by a plain spawn): start_core should add little to
// it. The two starts are also measured side by side ("CoreStartVsCoreOwnStart"), which the
// goal reads. The core's own start goes through the shim as start_core's does: v2ray started
// without it left the shim's own start (an exec, a JSON round and a second exec, 20 to 25 %
// of a start here, and nothing of the client's) on start_core's side of the ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/core_process.h"
#include "core/local_ports.h"
#include "net/probes.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/process.h"
#include "ombrel/platform/tcp.h"
#include "side_by_side.h"
#include "store/log.h"
#include "support/core_dirs.h"
#include "support/loopback_http.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// One SOCKS inbound, straight out.
json::Value socks_config(std::uint16_t port) {
    return {{"inbounds", json::Value::array({{{"listen", "127.0.0.1"},
                                              {"port", port},
                                              {"protocol", "socks"},
                                              {"settings", {{"udp", false}}}}})},
            {"log", {{"loglevel", "warning"}}},
            {"outbounds", json::Value::array({{{"protocol", "freedom"}}})}};
}

// A loopback port that accepts connections and closes them at once.
test::LoopbackServer accepting_server() {
    return test::LoopbackServer([](asio::ip::tcp::socket) -> asio::awaitable<void> { co_return; });
}

// The unit of the "x_connect" ratios: a bare TCP connect to a listening loopback port. Each
// benchmark times it between its own iterations rather than once before them all, so that
// both sides of its ratio are measured under the same load of a busy machine.
class ConnectReference {
  public:
    std::uint16_t port() const { return port_; }

    // Times `count` connects. The caller pauses the benchmark's clock around it.
    void sample(int count) {
        for (int i = 0; i < count; ++i) {
            auto start = Clock::now();
            benchmark::DoNotOptimize(platform::loopback_connects(port_, 1s));
            seconds_ += std::chrono::duration<double>(Clock::now() - start).count();
            ++connects_;
        }
    }

    // The mean time of an iteration (`total_seconds` over the iterations) over the mean
    // connect sampled so far.
    void report(benchmark::State& state, double total_seconds) const {
        auto iterations =
            static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        double connect = connects_ > 0 ? seconds_ / static_cast<double>(connects_) : 0;
        state.counters["x_connect"] = connect > 0 ? total_seconds / iterations / connect : 0.0;
    }

  private:
    test::LoopbackServer server_ = accepting_server();
    std::uint16_t port_ = server_.port();
    double seconds_ = 0;
    long connects_ = 0;
};

// Reference connects after each start of a core (tens of milliseconds) and each probe (about
// a millisecond): enough for a steady mean, little beside the figure itself.
constexpr int kConnectsPerStart = 50;
constexpr int kConnectsPerProbe = 5;

// Polls the port until it accepts; false after 5 s.
bool wait_accepting(std::uint16_t port) {
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline)
        if (platform::loopback_connects(port, 100ms)) return true;
    return false;
}

// The same connect as the reference, one for one: its ratio shows how steady the machine is.
void BM_LoopbackConnect(benchmark::State& state) {
    ConnectReference reference;
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(platform::loopback_connects(reference.port(), 1s));
        total += std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        reference.sample(1);
        state.ResumeTiming();
    }
    reference.report(state, total);
}
BENCHMARK(BM_LoopbackConnect);

void BM_CoreStartUntilSocksAccepts(benchmark::State& state) {
    test::Sandbox box;
    auto dir = test::shim_core_dir(box);
    auto log = std::make_shared<store::LogBuffer>();
    ConnectReference reference;
    double total = 0, in_call = 0;
    for (auto _ : state) {
        std::uint16_t port = core::pick_free_port();
        auto start = Clock::now();
        auto core = core::start_core(dir, socks_config(port), log, "core");
        in_call += std::chrono::duration<double>(Clock::now() - start).count();
        if (!core || !wait_accepting(port)) {
            state.SkipWithError("the core did not start");
            break;
        }
        total += std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        core::stop_core(std::move(core).value());
        reference.sample(kConnectsPerStart);
        state.ResumeTiming();
    }
    reference.report(state, total);
    // The part spent in start_core itself (the process start and the configuration write).
    state.counters["in_start_core_ms"] =
        1000 * in_call /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_CoreStartUntilSocksAccepts)->Unit(benchmark::kMillisecond)->Iterations(20);

// The core folder's program as start_core runs it (the same program, arguments, environment
// and folder, the same configuration on its standard input), started plainly: no output read.
Result<platform::Process> spawn_core_plainly(const std::filesystem::path& dir, std::uint16_t port) {
    auto core = platform::Process::spawn(core::core_process_options(dir));
    if (core) {
        auto input = core->take_stdin();
        (void)input->write_all(json::to_compact(socks_config(port)));
        input->close();
    }
    return core;
}

void BM_CoreOwnStart(benchmark::State& state) {
    test::Sandbox box;
    auto dir = test::shim_core_dir(box);
    ConnectReference reference;
    double total = 0;
    for (auto _ : state) {
        std::uint16_t port = core::pick_free_port();
        auto start = Clock::now();
        auto core = spawn_core_plainly(dir, port);
        if (!core) {
            state.SkipWithError("the core did not start");
            break;
        }
        bool up = wait_accepting(port);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        (void)core->kill();
        (void)core->wait();
        reference.sample(kConnectsPerStart);
        state.ResumeTiming();
        if (!up) {
            state.SkipWithError("the core did not listen");
            break;
        }
    }
    reference.report(state, total);
}
BENCHMARK(BM_CoreOwnStart)->Unit(benchmark::kMillisecond)->Iterations(20);

// Both starts side by side, each until its SOCKS port accepts; each process ends before the
// other side starts.
void BM_CoreStartVsCoreOwnStart(benchmark::State& state) {
    test::Sandbox box;
    auto dir = test::shim_core_dir(box);
    auto log = std::make_shared<store::LogBuffer>();
    auto seconds_since = [](Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    auto core_start = [&]() -> std::optional<double> {
        std::uint16_t port = core::pick_free_port();
        auto start = Clock::now();
        auto core = core::start_core(dir, socks_config(port), log, "core");
        bool up = core && wait_accepting(port);
        double seconds = seconds_since(start);
        if (core) core::stop_core(std::move(core).value());
        return up ? std::optional(seconds) : std::nullopt;
    };
    auto own_start = [&]() -> std::optional<double> {
        std::uint16_t port = core::pick_free_port();
        auto start = Clock::now();
        auto core = spawn_core_plainly(dir, port);
        bool up = core && wait_accepting(port);
        double seconds = seconds_since(start);
        if (core) {
            (void)core->kill();
            (void)core->wait();
        }
        return up ? std::optional(seconds) : std::nullopt;
    };
    bench::side_by_side(state, core_start, own_start);
}
BENCHMARK(BM_CoreStartVsCoreOwnStart)->Unit(benchmark::kMillisecond)->Iterations(41);

void BM_ProbeThroughCore(benchmark::State& state) {
    test::LoopbackHttpServer check(
        [](const test::ReceivedRequest&) { return test::ScriptedResponse{.status = 204}; });
    auto old = net::set_outside_addresses(
        {check.url("/generate_204"), check.url("/"), check.url("/json")});
    test::Sandbox box;
    std::uint16_t port = core::pick_free_port();
    auto core = core::start_core(test::shim_core_dir(box), socks_config(port),
                                 std::make_shared<store::LogBuffer>(), "core");
    if (!core || !wait_accepting(port)) {
        state.SkipWithError("the core did not start");
        net::set_outside_addresses(old);
        return;
    }
    ConnectReference reference;
    double total = 0;
    for (auto _ : state) {
        asio::io_context io;
        std::optional<std::uint32_t> latency;
        auto start = Clock::now();
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> { latency = co_await net::probe_via_proxy(port, 8s); },
            asio::detached);
        io.run();
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!latency) {
            state.SkipWithError("the probe got no answer");
            break;
        }
        state.PauseTiming();
        reference.sample(kConnectsPerProbe);
        state.ResumeTiming();
    }
    reference.report(state, total);
    core::stop_core(std::move(core).value());
    net::set_outside_addresses(old);
}
BENCHMARK(BM_ProbeThroughCore)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel
