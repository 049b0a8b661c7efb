#include "engine/latency_pass.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "state/state.h"
#include "core/core_process.h"
#include "core/local_ports.h"
#include "engine/blocking.h"
#include "engine/core_wait.h"
#include "engine/health.h"
#include "engine/sleep.h"
#include "net/probes.h"
#include "ombrel/common/json_stream.h"
#include "store/log.h"

namespace ombrel::engine {
namespace {

namespace asio = boost::asio;
using state::AppState;
using state::StateInner;
using state::Status;
using core::CoreChild;
using namespace std::chrono_literals;

// The wait for the probe core's inbounds.
constexpr auto kCoreWait = 3s;
constexpr CoreRole kProbeCore{"latency pass: ", "the probe core"};

// Clears `pinging` and publishes it when the pass leaves by any way, an exception included,
// so that the page never shows a pass running that has ended. A pass for a newer
// subscription that has taken the flag over keeps it.
class PingingReset {
  public:
    PingingReset(AppState& app, std::uint64_t subscription)
        : app_(app), subscription_(subscription) {}
    ~PingingReset() {
        if (!armed_) return;
        clear();
        try {
            state::publish_state(app_);
        } catch (...) {
            // Leaving by an exception already: the page learns it at the next publication.
        }
    }
    PingingReset(const PingingReset&) = delete;
    PingingReset& operator=(const PingingReset&) = delete;

    // Clears `pinging` and publishes the state.
    void finish() {
        armed_ = false;
        clear();
        state::publish_state(app_);
    }

  private:
    void clear() {
        app_.with_lock([&](StateInner& s) {
            if (s.pinging_for == subscription_) s.pinging = false;
        });
    }

    AppState& app_;
    std::uint64_t subscription_;
    bool armed_ = true;
};

// The servers a pass measures, and the subscription they belong to.
struct PassTargets {
    std::vector<ProbeTarget> servers;
    std::uint64_t subscription = 0;
};

// One result: into the history, then to the page; false, with neither, once the subscription
// is no longer the one the pass measures (replaced or removed): its servers' pings would be
// shown on a list they do not belong to.
bool report_probe(AppState& app, std::uint64_t subscription, const std::string& id,
                  std::optional<std::uint32_t> ms) {
    const bool current = app.with_lock([&](StateInner& s) {
        if (s.subscription_generation != subscription) return false;
        record_probe(s.probe_history, id, ms);
        return true;
    });
    if (!current) return false;
    json::Value payload = json::Value::object({{"id", id}, {"ms", nullptr}});
    if (ms) payload["ms"] = *ms;
    (void)state::emit_event(app, "ping", payload);
    return true;
}

bool still_measured(AppState& app, std::uint64_t subscription) {
    return app.with_lock(
        [&](StateInner& s) { return s.subscription_generation == subscription; });
}

// Probes every server once, at most kProbesInFlight at a time: each worker takes the next
// server in order as soon as its own probe has ended. The workers start kProbeStagger apart:
// eight probes set up at the same instant wait for one another (the connects, the SOCKS
// handshakes, the core's own work), and on a busy two-core machine the first wave's results
// came out up to 12 ms above the same servers probed alone.
// A sweep ends early, each worker after its probe in flight, once the subscription has
// changed.
asio::awaitable<void> sweep(AppState& app, const PassTargets& targets,
                            const std::vector<std::uint16_t>& ports) {
    auto executor = co_await asio::this_coro::executor;
    const auto& servers = targets.servers;
    std::atomic<std::size_t> next{0};
    auto worker = [&](std::size_t k) -> asio::awaitable<void> {
        co_await sleep_for(k * kProbeStagger);
        for (std::size_t i; (i = next.fetch_add(1)) < servers.size();) {
            auto ms = co_await net::probe_via_proxy(ports[i], kPassProbeLimit);
            co_await reach_seam("pass: probed");
            if (!report_probe(app, targets.subscription, servers[i].id, ms)) {
                next = servers.size();
                co_return;
            }
        }
    };
    using Op = decltype(asio::co_spawn(executor, worker(0), asio::deferred));
    std::vector<Op> workers;
    for (std::size_t k = 0; k < std::min(kProbesInFlight, servers.size()); ++k)
        workers.push_back(asio::co_spawn(executor, worker(k), asio::deferred));
    auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(workers))
                                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::string build_probe_config(const std::vector<ProbeTarget>& servers,
                               const std::vector<std::uint16_t>& ports) {
    const auto in_tag = [](std::size_t i) { return "in" + std::to_string(i); };
    const auto out_tag = [](std::size_t i) { return "p" + std::to_string(i); };
    std::string text;
    json::Writer w(text, json::Writer::Style::compact);
    w.begin_object();
    w.key("inbounds");
    w.begin_array();
    for (std::size_t i = 0; i < servers.size(); ++i) {
        w.value({{"listen", "127.0.0.1"},
                 {"port", ports[i]},
                 {"protocol", "socks"},
                 {"settings", {{"udp", false}}},
                 {"tag", in_tag(i)}});
    }
    w.end_array();
    w.key("log");
    w.value({{"access", "none"}, {"loglevel", "error"}});
    w.key("outbounds");
    w.begin_array();
    for (std::size_t i = 0; i < servers.size(); ++i) {
        json::Value outbound = servers[i].outbound.value();
        if (outbound.is_object()) outbound["tag"] = out_tag(i);
        w.value(outbound);
    }
    w.value({{"protocol", "freedom"}, {"tag", "direct"}});
    w.end_array();
    w.key("routing");
    w.begin_object();
    w.key("rules");
    w.begin_array();
    for (std::size_t i = 0; i < servers.size(); ++i) {
        w.value({{"inboundTag", json::Value::array({in_tag(i)})},
                 {"outboundTag", out_tag(i)},
                 {"type", "field"}});
    }
    w.end_array();
    w.end_object();
    w.end_object();
    return text;
}

asio::awaitable<void> run_probe_pass(std::shared_ptr<state::AppState> app) {
    // A subscription without servers counts as none: there is nothing to start a core for. A
    // pass still running for a subscription that has been replaced gives way to this one.
    auto targets = app->with_lock([](StateInner& s) -> std::optional<PassTargets> {
        if (s.pinging && s.pinging_for == s.subscription_generation) return std::nullopt;
        if (!s.subscription || s.subscription->servers.empty()) return std::nullopt;
        PassTargets copied;
        copied.subscription = s.subscription_generation;
        copied.servers.reserve(s.subscription->servers.size());
        for (const auto& server : s.subscription->servers)
            copied.servers.push_back({server.id, server.outbound});
        s.pinging = true;
        s.pinging_for = s.subscription_generation;
        return copied;
    });
    if (!targets) co_return;
    PingingReset pinging(*app, targets->subscription);
    state::publish_state(*app);

    std::exception_ptr failure;
    const auto& servers = targets->servers;
    std::vector<std::uint16_t> ports;
    std::optional<CoreChild> core;
    CoreStart ready;
    // A start that lost a port to another program is made again on ports picked anew.
    for (int starts = 1;; ++starts) {
        ports = core::pick_free_ports(servers.size());
        if (ports.size() != servers.size()) break;
        co_await reach_core_start_seam("pass: core starting", ports);
        std::optional<Result<CoreChild>> started;
        co_await run_blocking([&] {
            started = core::start_core_with_text(app->core_dir, build_probe_config(servers, ports),
                                                 app->log_ring, "probe");
        });
        if (!*started) break;
        core.emplace(std::move(**started));
        ready = co_await wait_for_core_start(*core, ports, ports,
                                             std::chrono::steady_clock::now() + kCoreWait, {},
                                             app->log_ring, kProbeCore);
        if (!ready.lost_port || !may_start_again(starts, app->log_ring, kProbeCore)) break;
        co_await run_blocking([&] { core::stop_core(std::move(*core)); });
        core.reset();
    }
    if (core) {
        if (ready.wait == CoreWait::exited) {
            // A core that exits at once could not read its configuration, or lost a port at
            // every start. Every probe would fail and mark every server dead; the core's own
            // lines, logged under "probe", say what went wrong.
            store::log_app_str(app->log_ring, "latency pass: the probe core exited at start");
        } else if (!ready.lost_port) {
            // A core that never opened its ports is probed all the same: its failures are
            // then the servers' results; not one that shares a port with another program,
            // whose probes would measure that program. A sweep that fails still stops the
            // core first, so that no probe core outlives its pass.
            try {
                co_await sweep(*app, *targets, ports);
                if (still_measured(*app, targets->subscription))
                    co_await sweep(*app, *targets, ports);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        co_await run_blocking([&] { core::stop_core(std::move(*core)); });
    }
    if (failure) std::rethrow_exception(failure);  // `pinging` is cleared on the way out
    if (!still_measured(*app, targets->subscription))
        store::log_app_str(app->log_ring,
                           "latency pass stopped: the subscription changed meanwhile");
    pinging.finish();
}

}  // namespace ombrel::engine
