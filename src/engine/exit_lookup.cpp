/*
 * Looks up the home address directly and the exit address through the connection core's SOCKS
 * port, storing each in the shared state and publishing after the store. An exit result is stored
 * only while the connection generation read before the lookup still holds, so an answer that
 * arrives after a disconnect or a new connect is dropped. The home address is stored without that
 * check.
 */
#include "engine/exit_lookup.h"

#include <optional>
#include <utility>

#include "engine/sleep.h"
#include "net/probes.h"
#include "state/state.h"

namespace ombrel::engine {

namespace asio = boost::asio;

namespace {

// Stores `exit` and publishes, while the connection generation is still `generation`.
void store_exit(state::AppState& app, std::uint64_t generation, store::ExitInfo exit) {
    // The check and the store happen under one lock, so no connect can slip in between them.
    bool stored = app.with_lock([&](state::StateInner& s) {
        if (s.generation != generation) return false;
        s.exit = std::move(exit);
        return true;
    });
    if (stored) state::publish_state(app);
}

}  // namespace

asio::awaitable<void> refresh_exit_info(std::shared_ptr<state::AppState> app) {
    struct Inputs {
        std::string lang;
        std::optional<std::uint16_t> socks_port;
        std::uint64_t generation;
    };
    // Read in one locked step; the port is empty when no core runs, and then only the home address
    // is looked up.
    Inputs in = app->with_lock([](state::StateInner& s) {
        std::optional<std::uint16_t> port;
        if (s.core_child) port = s.core_child->ports.socks_port;
        return Inputs{s.settings.lang, port, s.generation};
    });

    if (auto home = co_await net::lookup_ip_info(in.lang, std::nullopt)) {
        app->with_lock([&](state::StateInner& s) { s.home = std::move(*home); });
        state::publish_state(*app);
    }
    if (!in.socks_port) co_return;
    if (auto exit = co_await net::lookup_ip_info(in.lang, in.socks_port))
        store_exit(*app, in.generation, std::move(*exit));
}

asio::awaitable<void> lookup_exit_after_connect(std::shared_ptr<state::AppState> app,
                                                std::uint64_t generation, std::string lang,
                                                std::uint16_t port, ExitLookupOptions options) {
    for (std::size_t pause = 0;; ++pause) {
        const bool current =
            app->with_lock([&](state::StateInner& s) { return s.generation == generation; });
        if (!current) co_return;
        if (auto exit = co_await net::lookup_ip_info(lang, port)) {
            store_exit(*app, generation, std::move(*exit));
            co_return;
        }
        // With the three default pauses, tries run at pause 0 to 3, four in all; the fourth
        // failure returns without sleeping.
        if (pause == options.pauses.size()) co_return;
        co_await sleep_for(options.pauses[pause]);
    }
}

}  // namespace ombrel::engine
