/*
 * Coroutine bodies of the page's asynchronous commands, each settling its shell::Reply once with a
 * UI snapshot, null or an error text. Adding a subscription stores the fetched list only if its
 * ticket is still the latest, then persists, publishes and spawns a probe pass without waiting for
 * it. Pinging awaits its pass. Installing the service runs the install and the service query on
 * blocking workers.
 */
#include "app/async_commands.h"

#include <exception>
#include <utility>

#include "app/app.h"
#include "app/publication.h"
#include "app/snapshot.h"
#include "app/window_handlers.h"
#include "engine/blocking.h"
#include "engine/fallback.h"
#include "engine/latency_pass.h"
#include "engine/persist.h"
#include "engine/service_info.h"
#include "engine/subscription_refresh.h"
#include "state/state.h"
#include "store/log.h"
#include "subscription/fetch.h"

namespace ombrel::app {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> add_subscription_as(std::shared_ptr<App> app, shell::Reply reply,
                                          std::string url, std::uint64_t ticket) {
    auto state = app->shared_state();
    (void)emit_sub_step(*app, "fetch");
    // Always directly: the provider must see this device, not the exit of a connection.
    auto fetched = co_await subscription::fetch_subscription(std::move(url), state->device,
                                                             std::nullopt, app->fetch_settings());
    if (!fetched) {
        reply.reject(subscription::sub_error_text(fetched.error()));
        co_return;
    }
    co_await engine::reach_seam("add: fetched");
    (void)emit_sub_step(*app, "servers");
    std::size_t servers = fetched->servers.size();
    bool stored = state->with_lock([&](state::StateInner& s) {
        // The fetch ran without the state's lock, and the ticket decides whether its result still
        // counts. Example: add A draws ticket 1 and add B draws 2; if A's fetch ends after B's
        // draw, subscription_order is 2, so A stores nothing and resolves with the current
        // snapshot rather than an error.
        if (s.subscription_order != ticket) return false;
        // The generation is bumped, and the probe history and last server are dropped together
        // with the old list.
        ++s.subscription_generation;
        s.probe_history.clear();
        s.settings.last_server.reset();
        s.subscription = std::move(*fetched);
        return true;
    });
    if (!stored) {
        store::log_app_str(state->log_ring, "subscription not added: another change of the "
                                            "subscription came after it");
        reply.resolve(ui_snapshot(*state));
        co_return;
    }
    engine::persist_subscription(*state);
    engine::persist_settings(*state);
    store::log_app(state->log_ring, "subscription added: " + std::to_string(servers) + " servers");
    publish_state(*app);
    // Spawned rather than awaited, so the reply below does not wait for the probe pass.
    app->spawn(engine::run_probe_pass(state));
    reply.resolve(ui_snapshot(*state));
}

asio::awaitable<void> answer_connect(shell::Reply reply,
                                     asio::awaitable<engine::ConnectOutcome> connecting) {
    engine::ConnectOutcome outcome = co_await std::move(connecting);
    // Only a failed outcome rejects; every other kind resolves with null.
    if (outcome.kind == engine::ConnectOutcome::Kind::failed) reply.reject(outcome.error);
    else reply.resolve(nullptr);
}

}  // namespace

asio::awaitable<void> add_subscription(std::shared_ptr<App> app, shell::Reply reply,
                                       std::string url) {
    // add_subscription is a plain function, not a coroutine, so the ticket is drawn at the call,
    // in the order the commands arrive, before the returned coroutine runs.
    const std::uint64_t ticket =
        app->state().with_lock([](state::StateInner& s) { return ++s.subscription_order; });
    return add_subscription_as(std::move(app), std::move(reply), std::move(url), ticket);
}

asio::awaitable<void> refresh_subscription(std::shared_ptr<App> app, shell::Reply reply) {
    auto state = app->shared_state();
    auto updated = co_await engine::update_subscription(state, app->fetch_settings());
    if (!updated) {
        reply.reject(updated.error());
        co_return;
    }
    app->spawn(engine::run_probe_pass(state));
    reply.resolve(ui_snapshot(*state));
}

asio::awaitable<void> connect(std::shared_ptr<App> app, shell::Reply reply,
                              std::optional<std::string> server_id,
                              std::optional<std::string> group) {
    engine::ConnectRequest request{{}, std::move(server_id), std::move(group), false, {}};
    auto connecting = engine::start_connect(app->shared_state(), std::move(request));
    return answer_connect(std::move(reply), std::move(connecting));
}

asio::awaitable<void> ping_servers(std::shared_ptr<App> app, shell::Reply reply) {
    // Unlike add and refresh, the reply waits for the whole probe pass.
    co_await engine::run_probe_pass(app->shared_state());
    reply.resolve(nullptr);
}

asio::awaitable<void> install_service(std::shared_ptr<App> app, shell::Reply reply) {
    auto state = app->shared_state();
    // Only the program shipped with the client is ever run elevated: when it is missing the
    // installation fails with the system's text for a missing file.
    const std::filesystem::path resources = app->resource_dir();
    // resources and access are locals of the coroutine frame, so the blocking lambda's references
    // stay valid across the co_await.
    const svc::ServiceAccess access = app->service_access();
    Result<void> installed;
    std::exception_ptr failure;
    try {
        co_await engine::run_blocking(
            [&] { installed = svc::install_service_blocking(resources, access); });
    } catch (...) {
        failure = std::current_exception();
    }
    // An exception from the blocking run rejects at once, with no log line and no service query.
    if (failure) {
        reply.reject(failure_text(failure));
        co_return;
    }
    if (installed) store::log_app_str(state->log_ring, "service installed");
    else store::log_app(state->log_ring, "service install failed: " + installed.error());
    // Queried even after a failed install, so the state published next reflects the service as it
    // now is.
    co_await engine::run_blocking([&] { (void)engine::service_info(*state, access); });
    publish_state(*app);
    if (installed) reply.resolve(ui_snapshot(*state));
    else reply.reject(installed.error());
}

}  // namespace ombrel::app
