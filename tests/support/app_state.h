#pragma once
// An application state for tests, with hooks that record what the client asked of the shell.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/state.h"

namespace ombrel::test {

class RecordingHooks : public state::AppHooks {
  public:
    void publish_state(state::AppState& app) override;
    Result<void> emit_event(state::AppState& app, std::string_view event,
                            const json::Value& payload) override;
    void notify(state::AppState& app, const state::Notice& notice) override;

    int publications() const;
    std::vector<std::pair<std::string, json::Value>> events() const;
    std::vector<state::Notice> notices() const;

  private:
    mutable std::mutex mutex_;
    int publications_ = 0;
    std::vector<std::pair<std::string, json::Value>> events_;
    std::vector<state::Notice> notices_;
};

struct TestApp {
    std::shared_ptr<RecordingHooks> hooks;
    state::AppState::Created created;
    state::AppState& state() { return *created.state; }
};

// A state over the given data folder with default settings, no subscription, a log ring of
// its own and recording hooks; cores start from `core_dir`.
TestApp make_test_app(const std::filesystem::path& data_dir,
                      const std::filesystem::path& core_dir = {});

// Puts the state where a connect's commit leaves it: a new generation, status "on" with the
// server and a start time, and the core, when one is given, as core_child. Returns the new
// generation.
std::uint64_t commit_connection(state::AppState& app, const std::string& server_id,
                                std::optional<core::CoreChild> core = std::nullopt);

// Sets the tunnel record to `held` through the record's own steps, under the tunnel lane; a
// session it held before is closed.
void set_tunnel(state::AppState& app, state::TunnelRecord::Held held);

// What the tunnel record holds: "nothing", "owned", "block" or "unknown".
std::string tunnel_held(state::AppState& app);

// The state's connection generation now: the ticket of a step that acts for the connection as
// it is.
std::uint64_t generation_of(state::AppState& app);

// The messages of the state's log ring, oldest first, without their time stamps
// ("[app] connected ...", "[core] ...").
std::vector<std::string> log_messages(const state::AppState& app);

// How many of them are exactly the message.
std::size_t log_count(const state::AppState& app, std::string_view message);

}  // namespace ombrel::test
