#include "app/startup_tasks.h"

#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.h"
#include "app/notify.h"
#include "app/publication.h"
#include "engine/blocking.h"
#include "engine/exit_lookup.h"
#include "engine/fallback.h"
#include "engine/latency_pass.h"
#include "engine/service_info.h"
#include "engine/subscription_refresh.h"
#include "engine/tunnel_lane.h"
#include "state/state.h"
#include "store/log.h"

namespace ombrel::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whether this application's start-up check has published what it found. One per
// application, found through its handle; entries of applications that are gone are dropped.
struct CheckDone {
    std::mutex mutex;
    bool done = false;
};

std::shared_ptr<CheckDone> check_done_of(App& app) {
    static std::mutex mutex;
    static std::map<std::weak_ptr<App>, std::shared_ptr<CheckDone>, std::owner_less<>> entries;
    std::lock_guard lock(mutex);
    std::erase_if(entries, [](const auto& entry) { return entry.first.expired(); });
    auto& entry = entries[app.weak_from_this()];
    if (!entry) entry = std::make_shared<CheckDone>();
    return entry;
}

bool is_done(CheckDone& check) {
    std::lock_guard lock(check.mutex);
    return check.done;
}

// The longest the check can take: its two exchanges, each bounded, with room to spare.
std::chrono::milliseconds default_check_wait(const App& app) {
    const auto& access = app.service_access();
    return std::chrono::duration_cast<std::chrono::milliseconds>(2 * access.hello_limit + 5s);
}

}  // namespace

namespace {

std::uint64_t generation_now(App& app) {
    return app.state().with_lock([](state::StateInner& inner) { return inner.generation; });
}

asio::awaitable<void> check_stale_kill_switch_from(std::shared_ptr<App> app,
                                                   std::uint64_t generation) {
    auto state = app->shared_state();
    auto check = check_done_of(*app);
    const auto& access = app->service_access();
    std::optional<Result<svc::ServiceStatus>> status;  // none: the job itself failed
    try {
        co_await engine::run_blocking(
            [&] { status.emplace(engine::query_service_status_blocking(*state, access)); });
    } catch (const std::exception&) {
        status.reset();  // a failed job is a service that did not answer
    }
    co_await engine::reach_seam("start check: answered");

    // Under the lane, and only while no connect or disconnect has come since the question: a
    // kill switch armed (over a running sing-box or one that has died) is the previous run's
    // block, kept and shown as one; a running tunnel without it is stopped by the name the
    // status gives. What a command since has decided is that command's own exchange's: the
    // record stays unknown for it. A service that did not answer is asked again by the tunnel
    // check, at its period.
    engine::Reconciled done = engine::Reconciled::not_answered;
    if (status) {
        co_await engine::run_blocking([&] {
            const engine::TunnelLane lane = engine::lock_tunnel_lane();
            done = engine::reconcile_with_service(*state, lane, engine::ticket_of(generation),
                                                  *status, access);
        });
    }
    const bool in_force = status && *status && (*status)->in_force();
    if (in_force && generation_now(*app) != generation) {
        store::log_app_str(state->log_ring, "the previous session's tunnel is left to the "
                                            "connection that came meanwhile");
    } else if (done == engine::Reconciled::block_kept) {
        store::log_app_str(state->log_ring,
                           "kill switch from the previous session is still blocking the internet");
    }
    publish_state(*app);
    {
        std::lock_guard lock(check->mutex);
        check->done = true;
    }
    co_await engine::refresh_exit_info(state);
}

asio::awaitable<void> startup_sequence_from(std::shared_ptr<App> app, bool auto_connect,
                                            std::chrono::milliseconds check_wait,
                                            std::uint64_t generation) {
    auto state = app->shared_state();
    if (auto_connect) {
        auto check = check_done_of(*app);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto until = std::chrono::steady_clock::now() + check_wait;
        while (!is_done(*check) && std::chrono::steady_clock::now() < until) {
            timer.expires_after(20ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        std::vector<std::string> exclude;
        auto connecting = engine::connect_with_fallback(state, std::move(exclude), std::nullopt,
                                                        std::nullopt, false, generation);
        (void)co_await std::move(connecting);
    }
    subscription::FetchSettings fetch = app->fetch_settings();
    (void)co_await engine::update_subscription(state, std::move(fetch));
    check_expiry_notice(*app);
    co_await engine::run_probe_pass(state);
}

}  // namespace

asio::awaitable<void> check_stale_kill_switch(std::shared_ptr<App> app) {
    const std::uint64_t generation = generation_now(*app);
    return check_stale_kill_switch_from(std::move(app), generation);
}

asio::awaitable<void> startup_sequence(std::shared_ptr<App> app, bool auto_connect) {
    const auto wait = default_check_wait(*app);
    return startup_sequence(std::move(app), auto_connect, wait);
}

asio::awaitable<void> startup_sequence(std::shared_ptr<App> app, bool auto_connect,
                                       std::chrono::milliseconds check_wait) {
    const std::uint64_t generation = generation_now(*app);
    return startup_sequence_from(std::move(app), auto_connect, check_wait, generation);
}

}  // namespace ombrel::app
