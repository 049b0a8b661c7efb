#include "support/app_state.h"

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

TestApp make_test_app(const std::filesystem::path& data_dir) {
    auto hooks = std::make_shared<RecordingHooks>();
    state::AppState::Init init;
    init.data_dir = data_dir;
    init.version = "0.2.11";
    init.log_ring = std::make_shared<store::LogBuffer>();
    init.settings = store::default_settings();
    init.log_ring = std::make_shared<store::LogBuffer>();
    init.hooks = hooks;
    return TestApp{hooks, state::AppState::create(std::move(init))};
}

}  // namespace ombrel::test
