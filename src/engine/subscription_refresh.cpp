#include "engine/subscription_refresh.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/blocking.h"
#include "engine/latency_pass.h"
#include "engine/persist.h"
#include "ombrel/platform/clock.h"
#include "state/state.h"
#include "store/log.h"

namespace ombrel::engine {
namespace {

// What a refresh starts from: the stored link, the stored subscription's identity, and the
// SOCKS port of the connection core when one runs.
struct RefreshStart {
    std::string url;
    std::int64_t updated_at = 0;
    std::uint64_t generation = 0;
    std::uint64_t order = 0;
    std::optional<std::uint16_t> core_socks_port;
};

// The stored subscription is still the one a refresh started from, and no add or removal has
// been asked for since: one still downloading would otherwise find its command undone.
bool is_still_stored(const state::StateInner& inner, const RefreshStart& start) {
    return inner.subscription && inner.subscription->url == start.url &&
           inner.subscription->info.updated_at == start.updated_at &&
           inner.subscription_generation == start.generation &&
           inner.subscription_order == start.order;
}

boost::asio::awaitable<void> sleep_on_timer(std::chrono::seconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<Result<void>> update_subscription(std::shared_ptr<state::AppState> app,
                                                         subscription::FetchSettings settings) {
    auto start = app->with_lock([](state::StateInner& inner) -> std::optional<RefreshStart> {
        if (!inner.subscription) return std::nullopt;
        RefreshStart s{inner.subscription->url, inner.subscription->info.updated_at,
                       inner.subscription_generation, inner.subscription_order, {}};
        if (inner.core_child && inner.core_child->ports.socks_port != 0) {
            s.core_socks_port = inner.core_child->ports.socks_port;
        }
        return s;
    });
    if (!start) co_return make_error("no_subscription");

    using subscription::SubError;
    auto result =
        co_await subscription::fetch_subscription(start->url, app->device, std::nullopt, settings);
    // The provider may be blocked on the direct road but reachable through the tunnel.
    if (!result && result.error().kind == SubError::Kind::Network && start->core_socks_port) {
        result = co_await subscription::fetch_subscription(start->url, app->device,
                                                           start->core_socks_port, settings);
    }
    co_await reach_seam("refresh: fetched");
    if (!result) {
        std::string text = subscription::sub_error_text(result.error());
        store::log_app(app->log_ring, "subscription update failed: " + text);
        co_return make_error(std::move(text));
    }

    store::Subscription& fresh = result.value();
    const std::size_t count = fresh.servers.size();
    std::set<std::string, std::less<>> ids;
    for (const store::Server& server : fresh.servers) ids.insert(server.id);
    bool measured = false;  // a latency pass was measuring the list this one replaces
    bool stored = app->with_lock([&](state::StateInner& inner) {
        if (!is_still_stored(inner, *start)) return false;
        measured = inner.pinging && inner.pinging_for == inner.subscription_generation;
        std::erase_if(inner.probe_history,
                      [&](const auto& entry) { return !ids.contains(entry.first); });
        inner.subscription = std::move(fresh);
        ++inner.subscription_generation;
        return true;
    });
    if (!stored) {
        store::log_app(app->log_ring,
                       "subscription update dropped: the subscription changed meanwhile");
        bool any =
            app->with_lock([](state::StateInner& inner) { return inner.subscription.has_value(); });
        if (!any) co_return make_error("no_subscription");
        co_return Result<void>{};
    }
    store::log_app(app->log_ring, "subscription updated: " + std::to_string(count) + " servers");
    persist_subscription(*app);
    state::publish_state(*app);
    // That pass gives way to the new list, which is measured in its place.
    if (measured) {
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, run_probe_pass(app), boost::asio::detached);
    }
    co_return Result<void>{};
}

boost::asio::awaitable<void> subscription_refresh_loop(std::shared_ptr<state::AppState> app,
                                                       RefreshLoopOptions options) {
    if (!options.sleep) options.sleep = sleep_on_timer;
    for (;;) {
        co_await options.sleep(kRefreshTick);
        const std::int64_t now = platform::unix_now();
        bool due = app->with_lock([&](state::StateInner& inner) {
            if (!inner.subscription) return false;
            const store::SubInfo& info = inner.subscription->info;
            // now - updated_at >= interval, written so that no stored value can overflow it.
            const std::int64_t interval = std::int64_t(info.update_interval_h) * 3600;
            return now >= 0 && info.updated_at <= now - interval;
        });
        if (due) (void)co_await update_subscription(app, options.fetch);
        if (options.check_expiry_notice) options.check_expiry_notice(*app);
    }
}

}  // namespace ombrel::engine
