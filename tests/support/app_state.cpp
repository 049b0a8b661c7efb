#include "support/app_state.h"

#include <algorithm>

#include "store/log.h"

namespace ombrel::test {

void RecordingHooks::publish_state(state::AppState&) {
    std::lock_guard lock(mutex_);
    ++publications_;
}

Result<void> RecordingHooks::emit_event(state::AppState&, std::string_view event,
                                        const json::Value& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return {};
}

void RecordingHooks::notify(state::AppState&, const state::Notice& notice) {
    std::lock_guard lock(mutex_);
    notices_.push_back(notice);
}

int RecordingHooks::publications() const {
    std::lock_guard lock(mutex_);
    return publications_;
}

std::vector<std::pair<std::string, json::Value>> RecordingHooks::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<state::Notice> RecordingHooks::notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
}

TestApp make_test_app(const std::filesystem::path& data_dir,
                      const std::filesystem::path& core_dir) {
    auto hooks = std::make_shared<RecordingHooks>();
    state::AppState::Init init;
    init.data_dir = data_dir;
    init.core_dir = core_dir;
    init.version = "0.2.11";
    init.settings = store::default_settings();
    init.log_ring = std::make_shared<store::LogBuffer>();
    init.hooks = hooks;
    return TestApp{hooks, state::AppState::create(std::move(init))};
}

std::uint64_t commit_connection(state::AppState& app, const std::string& server_id,
                                std::optional<core::CoreChild> core) {
    return app.with_lock([&](state::StateInner& s) {
        s.status = state::Status::On;
        s.server_id = server_id;
        s.since = 1700000000000;
        s.error.reset();
        s.core_child = std::move(core);
        return ++s.generation;
    });
}

void set_tunnel(state::AppState& app, state::TunnelRecord::Held held) {
    const auto lane = state::TunnelLane::take();
    state::TunnelRecord::Held before;
    app.with_lock([&](state::StateInner& s) {
        before = state::take_tunnel(s, lane, false);
        if (auto* owned = std::get_if<state::TunnelOwned>(&held))
            state::own_tunnel(s, lane, std::move(owned->session));
        else if (auto* kept = std::get_if<state::BlockKept>(&held))
            state::block_kept(s, lane, kept->tunnel);
        else if (auto* unknown = std::get_if<state::TunnelUnknown>(&held))
            state::tunnel_unknown(s, lane, unknown->block_possible, unknown->keep_block,
                                  unknown->unanswered);
        else
            state::nothing_held(s, lane);
    });
}

std::string tunnel_held(state::AppState& app) {
    static const char* const kinds[] = {"nothing", "owned", "block", "unknown"};
    return app.with_lock([](state::StateInner& s) { return std::string(kinds[s.tunnel.held().index()]); });
}

std::uint64_t generation_of(state::AppState& app) {
    return app.with_lock([](state::StateInner& s) { return s.generation; });
}

std::vector<std::string> log_messages(const state::AppState& app) {
    // "2025-03-07 09:05:01Z " comes first.
    constexpr std::size_t kStampLength = 21;
    std::vector<std::string> messages;
    for (auto& line : app.log_ring->lines())
        messages.push_back(line.size() > kStampLength ? line.substr(kStampLength) : line);
    return messages;
}

std::size_t log_count(const state::AppState& app, std::string_view message) {
    auto messages = log_messages(app);
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

}  // namespace ombrel::test
