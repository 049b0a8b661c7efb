/*
 * Watches a running connection on a fixed tick. traffic_monitor checks the system proxy with
 * guard_system_proxy every third tick, stops when the connection is no longer the monitored
 * generation and On, and ends the connection as crashed when its core has exited or is missing.
 * Otherwise it reads the core's /debug/vars over local HTTP. traffic_totals extracts the proxy
 * outbound's counters from that reading, and stats_event turns two readings into a "stats" event.
 * The state lock is held only for short checks, never across the timer, the HTTP read or the proxy
 * calls.
 */
#include "engine/traffic_monitor.h"

#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "state/state.h"
#include "engine/blocking.h"
#include "engine/disconnect.h"
#include "engine/system_proxy_state.h"
#include "http/http_client.h"
#include "net/system_proxy.h"
#include "store/log.h"

namespace ombrel::engine {
namespace {

namespace asio = boost::asio;
using state::AppState;
using state::StateInner;
using state::Status;
using namespace std::chrono_literals;

// Time limit of one metrics read. Because of this wait, the loop checks the connection again after
// each read.
constexpr auto kMetricsLimit = 2s;
// With the tick counter starting at 1, the guard runs on ticks 3, 6, 9 and so on.
constexpr std::uint32_t kGuardEvery = 3;

// A missing key, a negative integer or a non-integer value reads as 0. For example, -5 gives 0 and
// 1200 gives 1200.
std::uint64_t counter(const json::Value& proxy, const char* key) {
    auto it = proxy.find(key);
    if (it == proxy.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// Clamped at zero when a counter is lower than before: now 100 and before 500 gives 0 instead of
// wrapping around.
std::uint64_t growth(std::uint64_t now, std::uint64_t before) {
    return now >= before ? now - before : 0;
}

bool connection_is(const StateInner& s, std::uint64_t generation) {
    return s.generation == generation && s.status == Status::On;
}

// The crash path: the connection ends as "core_crashed"; its server, start time, exit
// address and proxy_taken stay for the page.
void end_crashed_connection(AppState& app, std::uint64_t generation,
                            net::ProxyPlatform& platform) {
    ErrorEnd end;
    end.generation = generation;
    end.error = "core_crashed";
    end.raise_generation = true;
    end.log_line = "the core stopped unexpectedly";
    (void)end_in_error(app, std::move(end), platform);
}

// A failed request gives none, and so does a body that does not parse. The loop then skips that
// tick's event.
asio::awaitable<std::optional<TrafficTotals>> read_totals(std::uint16_t metrics_port) {
    http::HttpClient client = http::http_client(std::nullopt, kMetricsLimit);
    http::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(metrics_port) + "/debug/vars";
    auto result = co_await client.async_get(std::move(request), asio::use_awaitable);
    if (!result) co_return std::nullopt;
    co_return traffic_totals(result->body);
}

}  // namespace

// Only text that is not JSON gives none. Parsed JSON without the stats.outbound.proxy object gives
// zero totals, so {"stats":{}} yields up 0 and down 0.
std::optional<TrafficTotals> traffic_totals(std::string_view body) {
    auto vars = json::parse(body);
    if (!vars) return std::nullopt;
    // Walks stats -> outbound -> proxy; anything missing on the way reads as zero counters.
    const json::Value* node = &*vars;
    for (const char* key : {"stats", "outbound", "proxy"}) {
        if (!node->is_object()) return TrafficTotals{};
        auto it = node->find(key);
        if (it == node->end()) return TrafficTotals{};
        node = &*it;
    }
    if (!node->is_object()) return TrafficTotals{};
    return TrafficTotals{counter(*node, "uplink"), counter(*node, "downlink")};
}

// The first reading has no previous one, so up and down are 0 and only the totals show. With a
// previous up of 1000 and a current one of 1500, up is 500 and up_total is 1500.
json::Value stats_event(const std::optional<TrafficTotals>& previous, const TrafficTotals& now) {
    std::uint64_t up = previous ? growth(now.up, previous->up) : 0;
    std::uint64_t down = previous ? growth(now.down, previous->down) : 0;
    return json::Value::object(
        {{"down", down}, {"down_total", now.down}, {"up", up}, {"up_total", now.up}});
}

// Records a foreign system proxy in proxy_taken, and logs and publishes only when that record
// changes. With a port of ours, anything but exactly ours is foreign. In TUN mode without one, a
// stale proxy is switched off and any other proxy that is on counts as foreign. In any other mode
// nothing is checked.
void guard_system_proxy(AppState& app, std::uint64_t generation, net::ProxyPlatform& platform) {
    struct Mode {
        bool current;
        std::optional<std::uint16_t> proxy_port;
        bool tun;
    };
    // The mode is copied under the lock so that the platform calls below run without it.
    Mode mode = app.with_lock([&](StateInner& s) {
        return Mode{s.generation == generation, s.proxy_port, s.tunnel.session() != nullptr};
    });
    if (!mode.current) return;

    std::optional<std::string> foreign;
    if (mode.proxy_port) {
        // The text is the server only while the proxy is on, so this is "on and exactly ours".
        std::string text = net::system_proxy_text(platform);
        if (text != "127.0.0.1:" + std::to_string(*mode.proxy_port)) foreign = std::move(text);
    } else if (mode.tun) {
        if (net::system_proxy_is_stale(platform)) {
            std::string text = net::system_proxy_text(platform);
            // switch_off_system_proxy acts only for this generation. When it declines, nothing is
            // logged or recorded.
            if (!switch_off_system_proxy(app, platform, generation)) return;
            store::log_app(app.log_ring, "system proxy " + text +
                                      " pointed to a program that is not running; switched off");
        } else {
            std::string text = net::system_proxy_text(platform);
            if (text != "off") foreign = std::move(text);
        }
    } else {
        return;
    }

    // The generation is checked again because the platform reads ran unlocked. An unchanged value
    // counts as no change, so a proxy that stays foreign is logged only once.
    bool changed = app.with_lock([&](StateInner& s) {
        if (s.generation != generation || s.proxy_taken == foreign) return false;
        s.proxy_taken = foreign;
        return true;
    });
    if (!changed) return;
    if (!foreign)
        store::log_app_str(app.log_ring, "system proxy is ours again");
    else if (mode.tun && !mode.proxy_port)
        store::log_app(app.log_ring, "another program's system proxy is on (" + *foreign +
                                  "); browsers bypass the tunnel");
    else
        store::log_app(app.log_ring, "system proxy was taken over by another program (" + *foreign + ")");
    state::publish_state(app);
}

asio::awaitable<void> traffic_monitor(std::shared_ptr<state::AppState> app, std::uint64_t generation,
                                      std::uint16_t metrics_port, MonitorOptions options) {
    net::ProxyPlatform& platform =
        options.proxy_platform ? *options.proxy_platform : net::system_proxy_platform();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<TrafficTotals> previous;
    // previous persists across ticks, and a failed read leaves it alone. The next event's growth
    // then covers every tick since the last good reading.
    for (std::uint32_t tick = 1;; ++tick) {
        timer.expires_after(options.tick);
        co_await timer.async_wait(asio::use_awaitable);
        if (tick % kGuardEvery == 0)
            co_await run_blocking([&] { guard_system_proxy(*app, generation, platform); });

        enum class Check { go_on, end, crashed };
        // Only a try_wait that succeeds and reports no exit keeps the loop going. A failed
        // try_wait, a reported exit or a missing core child counts as a crash.
        Check check = app->with_lock([&](StateInner& s) {
            if (!connection_is(s, generation)) return Check::end;
            if (s.core_child) {
                auto exited = s.core_child->try_wait();
                if (exited && !exited->has_value()) return Check::go_on;
            }
            return Check::crashed;
        });
        if (check == Check::end) co_return;
        if (check == Check::crashed) {
            // The monitor stops after handing the crash to the error path with this generation.
            co_await run_blocking([&] { end_crashed_connection(*app, generation, platform); });
            co_return;
        }

        auto totals = co_await read_totals(metrics_port);
        if (!totals) continue;
        // The reading took up to two seconds: a connection that ended meanwhile gets no
        // figures of its own after the page has seen it end.
        if (!app->with_lock([&](StateInner& s) { return connection_is(s, generation); }))
            co_return;
        json::Value event = stats_event(previous, *totals);
        previous = *totals;
        (void)state::emit_event(*app, "stats", event);
    }
}

}  // namespace ombrel::engine
