/*
 * Builds the updater from the manifest, the running version and any test seams, then drives it for
 * the background check and the page's two commands. check_update records the found release under
 * the state lock and publishes it, and update_check_loop repeats that check forever.
 * install_update checks again, marks the state as updating, streams progress events and clears the
 * flag if the install fails. Test seams live in a global guarded by a mutex and are copied on each
 * build, so setting them affects only updaters built after that.
 */
#include "app/updates.h"

#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.h"
#include "app/publication.h"
#include "engine/blocking.h"
#include "engine/disconnect.h"
#include "ombrel/platform/environment.h"
#include "ombrel/platform/paths.h"
#include "state/state.h"
#include "store/log.h"
#include "url/url.h"

namespace ombrel::app {
namespace {

namespace asio = boost::asio;

std::mutex seams_mutex;
std::optional<UpdaterTestSeams> test_seams;

// Returns a copy taken under the lock, so a later set_updater_test_seams cannot change a config
// that is halfway built.
std::optional<UpdaterTestSeams> current_seams() {
    std::lock_guard lock(seams_mutex);
    return test_seams;
}

// The manifest's updater settings, the running version and the blocking pool: what the
// shell seeds its updater with.
update::UpdaterConfig seed_config(const App& app) {
    update::UpdaterConfig config;
    const auto& manifest = app.context().updater;
    config.endpoints = manifest.endpoints;
    config.pubkey = manifest.pubkey;
    config.install_mode = manifest.install_mode;
    config.current_version = app.context().version;
    config.blocking = engine::blocking_pool().get_executor();
    // A seam's empty pubkey keeps the manifest's key, but its CA, end handler and download folder
    // replace the config's values even when they are empty.
    if (auto seams = current_seams()) {
        if (!seams->pubkey.empty()) config.pubkey = seams->pubkey;
        config.ca_pem = seams->ca_pem;
        config.end_program = seams->end_program;
        config.download_dir = seams->download_dir;
        if (seams->stall_timeout) config.stall_timeout = *seams->stall_timeout;
    }
    return config;
}

asio::awaitable<void> wait_for(std::chrono::seconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

void set_updater_test_seams(std::optional<UpdaterTestSeams> seams) {
    std::lock_guard lock(seams_mutex);
    test_seams = std::move(seams);
}

Result<update::Updater> build_updater(const std::shared_ptr<App>& app) {
    update::UpdaterBuilder builder(seed_config(*app));
    if (auto value = platform::environment_utf8(kUpdateUrlVariable)) {
        auto parsed = url::parse_url(*value);
        // An address that does not parse fails the whole build, so no updater is made.
        if (!parsed) return std::move(parsed).take_error();
        builder.endpoints({parsed->href()});
    }
    const auto& program = app->program_path();
    // The installer's /D argument is added only when the program path has a parent folder to name.
    if (!program.empty() && program.has_parent_path())
        builder.installer_arg("/D=" + platform::simplify_path(program.parent_path()));
    // The application is held weakly so the updater's hook does not keep it alive; if the
    // application is already gone, the hook does nothing.
    std::weak_ptr<App> weak = app;
    builder.on_before_exit([weak] {
        if (auto app = weak.lock()) before_update_install(*app);
    });
    return builder.build();
}

asio::awaitable<Result<std::optional<std::string>>> check_update(std::shared_ptr<App> app) {
    auto updater = build_updater(app);
    if (!updater) co_return std::move(updater).take_error();
    auto& state = app->state();
    auto found = co_await updater->check();
    if (!found) {
        store::log_app(state.log_ring, "update check failed: " + found.error());
        co_return std::move(found).take_error();
    }
    std::optional<std::string> version;
    if (*found) version = (*found)->record().version;
    const json::Value stored = [&] {
        if (!version) return json::Value(nullptr);
        const auto& notes = (*found)->record().notes;
        return json::Value{{"notes", notes ? json::Value(*notes) : json::Value(nullptr)},
                           {"version", *version}};
    }();
    // Read and written in one critical section, so that two checks finding the same release
    // announce it once.
    const bool announce = state.with_lock([&](state::StateInner& inner) {
        std::optional<std::string> before;
        if (inner.update) {
            if (auto text = json::string_member(*inner.update, "version"))
                before = std::string(*text);
        }
        inner.update = stored.is_null() ? std::nullopt : std::optional(stored);
        // For example, with "1.2" stored, finding "1.2" announces nothing and finding "1.3"
        // announces once. Finding no release clears the record and announces nothing, so a release
        // found again later is announced anew.
        return version && version != before;
    });
    publish_state(*app);
    if (announce) {
        store::log_app(state.log_ring, "update available: " + *version);
        state::notify(state, state::notice::UpdateAvailable{*version});
    }
    co_return version;
}

asio::awaitable<void> update_check_loop(std::shared_ptr<App> app) {
    std::function<asio::awaitable<void>(std::chrono::seconds)> sleep = wait_for;
    co_await update_check_loop(std::move(app), std::move(sleep));
}

asio::awaitable<void> update_check_loop(
    std::shared_ptr<App> app, std::function<asio::awaitable<void>(std::chrono::seconds)> sleep) {
    // The first wait comes before any check. A failed check is ignored, and the loop waits the
    // full interval again.
    co_await sleep(kFirstCheckDelay);
    for (;;) {
        (void)co_await check_update(app);
        co_await sleep(kCheckInterval);
    }
}

asio::awaitable<void> check_for_updates(std::shared_ptr<App> app, shell::Reply reply) {
    // Resolves with the version string or null; a build or check error rejects with its text.
    auto found = co_await check_update(app);
    if (!found)
        reply.reject(found.error());
    else
        reply.resolve(*found ? json::Value(**found) : json::Value(nullptr));
}

asio::awaitable<void> install_update(std::shared_ptr<App> app, shell::Reply reply) {
    auto updater = build_updater(app);
    if (!updater) {
        reply.reject(updater.error());
        co_return;
    }
    auto found = co_await updater->check();
    if (!found) {
        reply.reject(found.error());
        co_return;
    }
    if (!*found) {
        reply.reject("no_update");
        co_return;
    }
    const update::Update& release = **found;
    auto& state = app->state();
    // Set and published before the download so the page can show the update in progress; only the
    // failure path below clears it.
    state.with_lock([](state::StateInner& inner) { inner.updating = true; });
    publish_state(*app);
    store::log_app(state.log_ring, "downloading update " + release.record().version);

    // The command's frame holds the application for as long as the download runs. The
    // callbacks are named here: GCC 12 may destroy a temporary made inside a co_await
    // expression twice.
    std::uint64_t got = 0;
    App* shell = app.get();
    update::ChunkCallback on_chunk = [&got, shell](std::size_t chunk,
                                                   std::optional<std::uint64_t> total) {
        // got adds up across chunks, so each event carries the running total; total is null when
        // the size is unknown.
        got += chunk;
        (void)shell->emit("update_progress",
                          json::Value{{"got", got},
                                      {"total", total ? json::Value(*total) : json::Value(nullptr)}});
    };
    std::function<void()> on_download_end = [] {};
    auto installed =
        co_await release.download_and_install(std::move(on_chunk), std::move(on_download_end));
    if (!installed) {
        state.with_lock([](state::StateInner& inner) { inner.updating = false; });
        store::log_app(state.log_ring, "update failed: " + installed.error());
        publish_state(*app);
        reply.reject(installed.error());
        co_return;
    }
    reply.resolve(nullptr);
}

void before_update_install(App& app) {
    auto& state = app.state();
    store::log_app_str(state.log_ring, "installing the update, closing");
    // Stops the connection synchronously from inside the updater's hook, before the installer
    // starts.
    engine::stop_connection(state);
}

}  // namespace ombrel::app
