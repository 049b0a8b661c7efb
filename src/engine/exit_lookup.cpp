#include "engine/exit_lookup.h"

#include <optional>
#include <utility>

#include "net/probes.h"
#include "state/state.h"

namespace ombrel::engine {

namespace asio = boost::asio;

asio::awaitable<void> refresh_exit_info(std::shared_ptr<state::AppState> app) {
    struct Inputs {
        std::string lang;
        std::optional<std::uint16_t> socks_port;
        std::uint64_t generation;
    };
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
    if (auto exit = co_await net::lookup_ip_info(in.lang, in.socks_port)) {
        bool stored = app->with_lock([&](state::StateInner& s) {
            if (s.generation != in.generation) return false;
            s.exit = std::move(*exit);
            return true;
        });
        if (stored) state::publish_state(*app);
    }
}

asio::awaitable<void> lookup_exit_after_connect(std::shared_ptr<state::AppState> app,
                                                std::uint64_t generation, std::string lang,
                                                std::uint16_t port) {
    auto exit = co_await net::lookup_ip_info(std::move(lang), port);
    if (!exit) co_return;
    bool stored = app->with_lock([&](state::StateInner& s) {
        if (s.generation != generation) return false;
        s.exit = std::move(*exit);
        return true;
    });
    if (stored) state::publish_state(*app);
}

}  // namespace ombrel::engine
