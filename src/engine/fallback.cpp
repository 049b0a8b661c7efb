#include "engine/fallback.h"

#include <exception>
#include <tuple>
#include <utility>

#include "engine/blocking.h"
#include "engine/disconnect.h"
#include "engine/health.h"
#include "state/state.h"
#include "store/log.h"

namespace ombrel::engine {
namespace {

namespace asio = boost::asio;
using Kind = ConnectOutcome::Kind;

constexpr std::size_t kAttemptsPerConnect = 2;  // beyond the excluded servers
constexpr std::size_t kMoreFromFailover = 2;
constexpr const char* kWidening = "no working server left in this country, trying other countries";

// The group a server falls back in: the LTE group for an LTE server, else its country.
std::optional<std::string> group_of(const std::optional<store::Subscription>& subscription,
                                    std::string_view id) {
    if (!subscription) return std::nullopt;
    for (const auto& server : subscription->servers)
        if (server.id == id) return server.lte ? std::string("LTE") : server.country;
    return std::nullopt;
}

bool any_server_outside(state::AppState& app, const std::vector<std::string>& tried) {
    return app.with_lock([&](state::StateInner& s) {
        return choose_server(s.subscription, s.probe_history, std::nullopt, "*", tried).has_value();
    });
}

template <class T>
asio::awaitable<T> ready(T value) {
    co_return value;
}

// The end of a failed sequence: everything the attempts set up is given back, and the
// record shows the error. Nothing happens once the generation has moved on: whoever moved it
// owns the clean-up.
asio::awaitable<ConnectOutcome> give_up(std::shared_ptr<state::AppState> app,
                                        ConnectError failure) {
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
    if (!acted) co_return ConnectOutcome{};
    co_return ConnectOutcome{Kind::failed, failure.generation, std::move(failure.error)};
}

}  // namespace

std::variant<PendingConnect, ConnectOutcome> begin_connect(state::AppState& app,
                                                           ConnectRequest request) {
    PendingConnect p;
    // As asked, before the last server is looked up: a sequence that starts again resolves
    // its target anew.
    p.target = {request.exclude, request.server_id, request.group, request.from_failover};
    p.tried = std::move(request.exclude);
    p.explicit_server = request.server_id.has_value();
    p.from_failover = request.from_failover;
    p.budget = p.tried.size() + kAttemptsPerConnect + (p.from_failover ? kMoreFromFailover : 0);
    p.group = std::move(request.group);

    std::optional<std::string> first = std::move(request.server_id);
    if (first) {
        p.group.reset();
    } else if (!p.group) {
        using Target = std::pair<std::optional<std::string>, std::optional<std::string>>;
        std::tie(first, p.group) = app.with_lock([](state::StateInner& s) -> Target {
            if (s.settings.last_server)
                if (auto its = group_of(s.subscription, *s.settings.last_server))
                    return {s.settings.last_server, std::move(its)};
            return {std::nullopt, "*"};
        });
    }

    for (bool widened = false;; widened = true) {
        auto claimed = claim_attempt(
            app, AttemptRequest{first, p.group, p.tried, p.target, request.expected_generation});
        if (auto* claim = std::get_if<Claim>(&claimed)) {
            p.claim = std::move(*claim);
            return p;
        }
        if (std::get<ConnectError>(claimed).kind == ConnectError::Kind::Superseded)
            return ConnectOutcome{};
        // The silent server was the only one of its country (or the LTE group): a failover
        // goes on to the other countries rather than give up at once.
        if (widened || !p.from_failover || p.group == "*" || !any_server_outside(app, p.tried))
            return ConnectOutcome{Kind::failed, 0, "no_server"};
        p.group = "*";
        store::log_app_str(app.log_ring, kWidening);
    }
}

asio::awaitable<ConnectOutcome> run_connect(std::shared_ptr<state::AppState> app,
                                            PendingConnect p) {
    co_await reach_seam("connect: decided");
    std::optional<Claim> claim = std::move(p.claim);
    std::optional<ConnectError> last_failure;
    for (;;) {
        const std::uint64_t generation = claim->generation;
        Claim running = std::move(*claim);
        claim.reset();
        auto result = co_await run_attempt(app, std::move(running));
        if (!result) co_return ConnectOutcome{Kind::committed, generation, {}};
        if (result->kind == ConnectError::Kind::Superseded) co_return ConnectOutcome{};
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
        if (p.explicit_server || !unreachable || p.tried.size() >= p.budget)
            co_return co_await give_up(app, std::move(failure));

        p.tried.push_back(failure.server_id);
        enum class Next { InGroup, Elsewhere, None };
        Next next = app->with_lock([&](state::StateInner& s) {
            if (s.generation != failure.generation) return Next::None;
            if (choose_server(s.subscription, s.probe_history, std::nullopt, p.group, p.tried))
                return Next::InGroup;
            if (p.from_failover &&
                choose_server(s.subscription, s.probe_history, std::nullopt, "*", p.tried))
                return Next::Elsewhere;
            return Next::None;
        });
        if (next == Next::InGroup) {
            store::log_app_str(app->log_ring, "trying the next server in the same group");
        } else if (next == Next::Elsewhere && p.group != "*") {
            p.group = "*";
            store::log_app_str(app->log_ring, kWidening);
        } else {
            co_return co_await give_up(app, std::move(failure));
        }

        co_await reach_seam("connect: next attempt decided");
        auto claimed = claim_attempt(*app, AttemptRequest{std::nullopt, p.group, p.tried,
                                                          p.target, failure.generation});
        if (auto* next_claim = std::get_if<Claim>(&claimed)) {
            claim = std::move(*next_claim);
            continue;
        }
        if (std::get<ConnectError>(claimed).kind == ConnectError::Kind::Superseded)
            co_return ConnectOutcome{};
        // The subscription changed under the sequence: the earlier attempts may have left a
        // system proxy or a tunnel that must not outlive them.
        last_failure->error = "no_server";
        co_return co_await give_up(app, std::move(*last_failure));
    }
}

asio::awaitable<ConnectOutcome> start_connect(std::shared_ptr<state::AppState> app,
                                              ConnectRequest request) {
    auto begun = begin_connect(*app, std::move(request));
    if (auto* outcome = std::get_if<ConnectOutcome>(&begun)) return ready(std::move(*outcome));
    return run_connect(std::move(app), std::move(std::get<PendingConnect>(begun)));
}

namespace {

asio::awaitable<Result<void>> as_result(asio::awaitable<ConnectOutcome> connecting) {
    ConnectOutcome outcome = co_await std::move(connecting);
    if (outcome.kind == Kind::failed) co_return make_error(std::move(outcome.error));
    co_return Result<void>{};
}

template <class T>
asio::awaitable<void> dropped(asio::awaitable<T> task) {
    (void)co_await std::move(task);
}

}  // namespace

asio::awaitable<Result<void>> connect_with_fallback(std::shared_ptr<state::AppState> app,
                                                    std::vector<std::string> exclude,
                                                    std::optional<std::string> server_id,
                                                    std::optional<std::string> group,
                                                    bool from_failover,
                                                    std::optional<std::uint64_t> expected_generation) {
    ConnectRequest request{std::move(exclude), std::move(server_id), std::move(group),
                           from_failover, expected_generation};
    return as_result(start_connect(std::move(app), std::move(request)));
}

namespace {

// The connection that the request was about ends as "server_unreachable" when it is still
// the state's: the chooser found no server to replace it, or failed, and nothing else will
// end it (its watchdog has handed it over and stopped). True when it was ended here.
asio::awaitable<bool> end_if_still_current(std::shared_ptr<state::AppState> app,
                                           const state::FailoverRequest& request) {
    bool ended = false;
    co_await run_blocking(
        [&] { ended = end_unreachable(*app, request.generation, request.server_id).has_value(); });
    co_return ended;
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

    co_await reach_seam("failover: decided");
    ConnectRequest asked{{request.server_id}, std::nullopt, target.group.value_or("*"), true,
                         request.generation};
    auto connecting = start_connect(app, std::move(asked));
    ConnectOutcome outcome = co_await std::move(connecting);
    if (outcome.kind == Kind::committed) {
        co_await reach_seam("failover: connected");
        // Told only while the connection it made is still the one in force: a disconnect or
        // another connect since would make "switched to" a lie.
        auto now_on = app->with_lock([&](state::StateInner& s) -> std::optional<std::string> {
            if (s.generation != outcome.generation || s.status != state::Status::On ||
                s.disconnecting || !s.server_id)
                return std::nullopt;
            return server_name(s.subscription, *s.server_id);
        });
        if (now_on)
            state::notify(*app, state::notice::Failover{std::move(target.old_name), *now_on});
        co_return;
    }
    if (outcome.kind == Kind::superseded) co_return;
    // A sequence that claimed nothing left the silent connection in place.
    bool ended = outcome.generation != 0;
    if (!ended) {
        auto ending = end_if_still_current(app, request);
        ended = co_await std::move(ending);
    }
    if (!ended) co_return;
    bool english = app->with_lock([](state::StateInner& s) { return s.settings.lang == "en"; });
    std::string reason = english ? "Servers are not responding." : "Серверы не отвечают.";
    state::notify(*app, state::notice::Disconnected{std::move(reason)});
}

asio::awaitable<void> finish_disconnect_job(std::shared_ptr<state::AppState> app,
                                            DisconnectTicket ticket) {
    co_await run_blocking([&] { finish_disconnect(*app, std::move(ticket)); });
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
            (void)co_await std::move(ending);
        } catch (...) {
            store::log_app(app->log_ring, "failover: " + failed_job_text(std::current_exception()));
        }
    }
}

asio::awaitable<void> toggle_connection(std::shared_ptr<state::AppState> app) {
    const bool connected = app->with_lock([](state::StateInner& s) {
        return s.status == state::Status::Connecting || s.status == state::Status::On;
    });
    if (connected) {
        DisconnectTicket ticket = begin_disconnect(*app);
        return finish_disconnect_job(std::move(app), std::move(ticket));
    }
    return dropped(start_connect(std::move(app), ConnectRequest{}));
}

asio::awaitable<void> reconnect_after_settings(std::shared_ptr<state::AppState> app,
                                               state::ConnectTarget target,
                                               std::uint64_t generation) {
    ConnectRequest request{std::move(target.exclude), std::move(target.server_id),
                           std::move(target.group), target.from_failover, generation};
    return dropped(start_connect(std::move(app), std::move(request)));
}

}  // namespace ombrel::engine
