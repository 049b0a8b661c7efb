#include "engine/fallback.h"

#include <exception>
#include <tuple>
#include <utility>

#include "engine/blocking.h"
#include "engine/connect.h"
#include "engine/disconnect.h"
#include "engine/health.h"
#include "state/state.h"
#include "store/log.h"

namespace ombrel::engine {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kAttemptsPerConnect = 2;  // beyond the excluded servers
constexpr std::size_t kMoreFromFailover = 2;

// The group a server falls back in: the LTE group for an LTE server, else its country.
std::optional<std::string> group_of(const std::optional<store::Subscription>& subscription,
                                    std::string_view id) {
    if (!subscription) return std::nullopt;
    for (const auto& server : subscription->servers)
        if (server.id == id) return server.lte ? std::string("LTE") : server.country;
    return std::nullopt;
}

// The end of a failed sequence: everything the attempts set up is given back, and the
// record shows the error. Nothing happens, and success is returned, once the generation has
// moved on: whoever moved it owns the clean-up.
asio::awaitable<Result<void>> give_up(std::shared_ptr<state::AppState> app, ConnectError failure) {
    bool acted = false;
    co_await run_blocking([&] {
        ErrorEnd end;
        end.generation = failure.generation;
        end.error = failure.error;
        end.record = [&](state::StateInner& s) {
            s.server_id = failure.server_id;
            s.since.reset();
            s.exit.reset();
            s.proxy_taken.reset();
        };
        acted = end_in_error(*app, std::move(end));
    });
    if (!acted) co_return Result<void>{};
    co_return make_error(std::move(failure.error));
}

}  // namespace

asio::awaitable<Result<void>> connect_with_fallback(std::shared_ptr<state::AppState> app,
                                                    std::vector<std::string> exclude,
                                                    std::optional<std::string> server_id,
                                                    std::optional<std::string> group,
                                                    bool from_failover) {
    // As asked, before the last server is looked up: a sequence that starts again resolves
    // its target anew.
    state::ConnectTarget target{exclude, server_id, group, from_failover};
    std::vector<std::string> tried = std::move(exclude);
    const bool explicit_server = server_id.has_value();
    const std::size_t budget =
        tried.size() + kAttemptsPerConnect + (from_failover ? kMoreFromFailover : 0);

    std::optional<std::string> first = std::move(server_id);
    if (first) {
        group.reset();
    } else if (!group) {
        using Target = std::pair<std::optional<std::string>, std::optional<std::string>>;
        std::tie(first, group) = app->with_lock([](state::StateInner& s) -> Target {
            if (s.settings.last_server)
                if (auto its = group_of(s.subscription, *s.settings.last_server))
                    return {s.settings.last_server, std::move(its)};
            return {std::nullopt, "*"};
        });
    }

    std::optional<ConnectError> last_failure;
    for (bool first_pass = true;; first_pass = false) {
        // Arguments of a coroutine call are kept out of the co_await expression: GCC 12
        // destroys such temporaries twice.
        std::optional<std::string> target_id = first_pass ? first : std::nullopt;
        auto result = co_await connect_server(app, std::move(target_id), group, tried, target);
        if (!result || result->kind == ConnectError::Kind::Superseded) co_return Result<void>{};
        if (result->kind == ConnectError::Kind::NoCandidate) {
            if (!last_failure && from_failover && group != "*" &&
                app->with_lock([&](state::StateInner& s) {
                    return choose_server(s.subscription, s.probe_history, std::nullopt, "*", tried)
                        .has_value();
                })) {
                // The silent server was the only one of its country (or the LTE group): a
                // failover goes on to the other countries rather than give up at once.
                group = "*";
                store::log_app_str(app->log_ring,
                                   "no working server left in this country, trying other countries");
                continue;
            }
            if (!last_failure) co_return make_error(std::move(result->error));
            // The subscription changed under the sequence: the earlier attempts may have
            // left a system proxy or a tunnel that must not outlive them.
            last_failure->error = std::move(result->error);
            co_return co_await give_up(app, std::move(*last_failure));
        }
        ConnectError failure = std::move(*result);
        last_failure = failure;

        const bool unreachable = failure.error == "server_unreachable";
        auto label = app->with_lock(
            [&](state::StateInner& s) { return server_label(s.subscription, failure.server_id); });
        store::log_app(app->log_ring, label + " failed: " + failure.error);
        if (unreachable) {
            app->with_lock([&](state::StateInner& s) {
                record_probe(s.probe_history, failure.server_id, std::nullopt);
            });
        }
        if (explicit_server || !unreachable || tried.size() >= budget)
            co_return co_await give_up(app, std::move(failure));

        tried.push_back(failure.server_id);
        enum class Next { InGroup, Elsewhere, None };
        Next next = app->with_lock([&](state::StateInner& s) {
            if (s.generation != failure.generation) return Next::None;
            if (choose_server(s.subscription, s.probe_history, std::nullopt, group, tried))
                return Next::InGroup;
            if (from_failover &&
                choose_server(s.subscription, s.probe_history, std::nullopt, "*", tried))
                return Next::Elsewhere;
            return Next::None;
        });
        if (next == Next::InGroup) {
            store::log_app_str(app->log_ring, "trying the next server in the same group");
        } else if (next == Next::Elsewhere && group != "*") {
            group = "*";
            store::log_app_str(app->log_ring,
                               "no working server left in this country, trying other countries");
        } else {
            co_return co_await give_up(app, std::move(failure));
        }
    }
}

namespace {

// The connection that the request was about ends as "server_unreachable" when it is still
// the state's: the chooser found no server to replace it, or failed, and nothing else will
// end it (its watchdog has handed it over and stopped).
asio::awaitable<void> end_if_still_current(std::shared_ptr<state::AppState> app,
                                           const state::FailoverRequest& request) {
    co_await run_blocking(
        [&] { (void)end_unreachable(*app, request.generation, request.server_id); });
}

// One request: the chooser from the failover, and the user told how it ended.
asio::awaitable<void> fail_over(std::shared_ptr<state::AppState> app,
                                const state::FailoverRequest& request) {
    struct Target {
        bool current = false;
        std::optional<std::string> group;
        std::string old_name;
    };
    Target target = app->with_lock([&](state::StateInner& s) {
        if (s.generation != request.generation) return Target{};
        return Target{true, group_of(s.subscription, request.server_id),
                      server_name(s.subscription, request.server_id)};
    });
    if (!target.current) co_return;  // the connection it was about is already gone

    std::vector<std::string> exclude{request.server_id};
    std::optional<std::string> no_id, group = target.group.value_or("*");
    auto result = co_await connect_with_fallback(app, std::move(exclude), std::move(no_id),
                                                 std::move(group), true);
    if (result) {
        auto now_on = app->with_lock([](state::StateInner& s) -> std::optional<std::string> {
            if (s.status != state::Status::On || !s.server_id) return std::nullopt;
            return server_name(s.subscription, *s.server_id);
        });
        if (now_on)
            state::notify(*app, state::notice::Failover{std::move(target.old_name), *now_on});
        co_return;
    }
    auto ending = end_if_still_current(app, request);
    co_await std::move(ending);
    bool english = app->with_lock([](state::StateInner& s) { return s.settings.lang == "en"; });
    std::string reason = english ? "Servers are not responding." : "Серверы не отвечают.";
    state::notify(*app, state::notice::Disconnected{std::move(reason)});
}

}  // namespace

asio::awaitable<void> failover_loop(std::shared_ptr<state::AppState> app,
                                    UnboundedReceiver<state::FailoverRequest> requests) {
    for (;;) {
        auto request = co_await requests.receive();
        if (!request) co_return;
        // One request that fails must not end the loop: every later failover would be lost.
        std::exception_ptr failure;
        try {
            auto handling = fail_over(app, *request);  // apart from the co_await, for GCC 12
            co_await std::move(handling);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) continue;
        store::log_app(app->log_ring, "failover: " + failed_job_text(failure));
        try {
            auto ending = end_if_still_current(app, *request);
            co_await std::move(ending);
        } catch (...) {
            store::log_app(app->log_ring, "failover: " + failed_job_text(std::current_exception()));
        }
    }
}

asio::awaitable<void> toggle_connection(std::shared_ptr<state::AppState> app) {
    state::Status status = app->with_lock([](state::StateInner& s) { return s.status; });
    if (status == state::Status::Connecting || status == state::Status::On) {
        co_await run_blocking([&] { stop_connection(*app); });
        co_return;
    }
    std::vector<std::string> exclude;
    std::optional<std::string> no_id, no_group;
    (void)co_await connect_with_fallback(app, std::move(exclude), std::move(no_id),
                                         std::move(no_group), false);
}

asio::awaitable<void> reconnect_after_settings(std::shared_ptr<state::AppState> app,
                                               state::ConnectTarget target) {
    (void)co_await connect_with_fallback(std::move(app), std::move(target.exclude),
                                         std::move(target.server_id), std::move(target.group),
                                         target.from_failover);
}

}  // namespace ombrel::engine
