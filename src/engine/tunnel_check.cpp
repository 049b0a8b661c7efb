#include "engine/tunnel_check.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/blocking.h"
#include "engine/tunnel_lane.h"
#include "ombrel/common/seams.h"
#include "state/state.h"
#include "store/log.h"

namespace ombrel::engine {
namespace {

namespace asio = boost::asio;

// Outside a connection, and something to learn: the record does not know what the service
// holds, or it shows a block that the service may have let go of.
bool due(const state::StateInner& s) {
    const bool outside =
        !s.disconnecting && (s.status == state::Status::Off || s.status == state::Status::Error);
    return outside && (s.tunnel.unknown() || state::shows_block(s));
}

}  // namespace

Reconciled check_tunnel_once(state::AppState& app, const svc::ServiceAccess& access) {
    const auto generation = app.with_lock([](state::StateInner& s) -> std::optional<std::uint64_t> {
        if (!due(s)) return std::nullopt;
        return s.generation;
    });
    if (!generation) return Reconciled::not_acted;
    const Ticket ticket = [generation = *generation](const state::StateInner& s) {
        return s.generation == generation && due(s);
    };
    const TunnelLane lane = lock_tunnel_lane();
    // Asked again under the lane: an exchange that held it may have settled the record.
    const auto shown = app.with_lock([&](state::StateInner& s) -> std::optional<bool> {
        if (!ticket(s)) return std::nullopt;
        return state::shows_block(s);
    });
    if (!shown) return Reconciled::not_acted;
    const auto status = svc::service_tunnel_status(access);
    if (status) seams::reach("tunnel check: answered");
    const Reconciled done = reconcile_with_service(app, lane, ticket, status, access);
    if (done == Reconciled::not_acted || done == Reconciled::not_answered) return done;
    const bool shows = app.with_lock([](state::StateInner& s) { return state::shows_block(s); });
    if (done == Reconciled::stopped) store::log_app_str(app.log_ring, "tunnel closed");
    if (*shown && !shows)
        store::log_app_str(app.log_ring, "kill switch: the service no longer blocks the internet");
    else if (!*shown && shows && done == Reconciled::block_kept)
        store::log_app_str(app.log_ring,
                           "kill switch from the previous session is still blocking the internet");
    return done;
}

asio::awaitable<void> tunnel_check_loop(std::shared_ptr<state::AppState> app,
                                        TunnelCheckOptions options) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto tick = std::min(options.retry, options.interval);
    auto last = std::chrono::steady_clock::now();
    bool answered = true;
    for (;;) {
        timer.expires_after(tick);
        co_await timer.async_wait(asio::use_awaitable);
        // A service that hung (this round's question, or the exchange that left the record
        // unknown, got no reply) is asked again at every tick: it answers what it has queued
        // once it goes on, and the page follows then.
        const bool hung = !answered || app->with_lock([](state::StateInner& s) {
            const auto* unknown = s.tunnel.as<state::TunnelUnknown>();
            return unknown && unknown->unanswered;
        });
        const auto now = std::chrono::steady_clock::now();
        if (!hung && now - last < options.interval) continue;
        last = now;
        std::exception_ptr failure;
        try {
            Reconciled done = Reconciled::not_acted;
            co_await run_blocking([&] { done = check_tunnel_once(*app); });
            answered = done != Reconciled::not_answered;
            if (answered && done != Reconciled::not_acted) state::publish_state(*app);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) store::log_app(app->log_ring, "tunnel check: " + failed_job_text(failure));
    }
}

}  // namespace ombrel::engine
