/*
 * Implements the state's free helpers and its creation: create opens the failover and presence
 * channels, builds the state around their sending ends and hands back their receiving ends, while
 * publish_state, emit_event and notify check that the state lock is released and then forward to
 * the shell's hooks.
 */
#include "state/state.h"

#include <cassert>

namespace ombrel::state {

std::string_view status_text(Status status) {
    switch (status) {
        case Status::Off:
            return "off";
        case Status::Connecting:
            return "connecting";
        case Status::On:
            return "on";
        case Status::Error:
            return "error";
    }
    // Reached only when the value is none of the four enumerators; it then reads as off.
    return "off";
}

void reset_connection_record(StateInner& s) {
    s.status = Status::Off;
    s.since.reset();
    s.server_id.reset();
    s.exit.reset();
    s.error.reset();
    s.proxy_taken.reset();
}

bool same_presence(const Presence& a, const Presence& b) {
    // When either side is none they match only if both are: none against an empty object counts as
    // a change.
    if (!a || !b) return !a && !b;
    return json::strictly_equal(*a, *b);
}

AppState::Created AppState::create(Init init) {
    assert(init.hooks && "the state needs the shell's hooks");
    auto [failover_tx, failover_rx] = make_unbounded_channel<FailoverRequest>();
    // The initial none counts as seen: the presence task waits for a first real activity.
    auto [presence_tx, presence_rx] = make_latest_channel<Presence>(std::nullopt, same_presence);
    // The constructor is private, so the shared pointer is made from a plain new rather than
    // make_shared.
    std::shared_ptr<AppState> state(
        new AppState(std::move(init), std::move(failover_tx), std::move(presence_tx)));
    return {std::move(state), std::move(failover_rx), std::move(presence_rx)};
}

AppState::AppState(Init&& init, UnboundedSender<FailoverRequest> failover_tx,
                   LatestSender<Presence> presence_tx)
    : data_dir(std::move(init.data_dir)),
      device(std::move(init.device)),
      core_dir(std::move(init.core_dir)),
      version(std::move(init.version)),
      log_ring(std::move(init.log_ring)),
      failover_tx(std::move(failover_tx)),
      presence_tx(std::move(presence_tx)),
      hooks_(std::move(init.hooks)) {
    // Written without the lock: the object is not yet shared with any other thread.
    inner_.settings = std::move(init.settings);
    inner_.subscription = std::move(init.subscription);
}

void publish_state(AppState& app) {
    expect_state_unlocked("publish_state");
    app.hooks().publish_state(app);
}

Result<void> emit_event(AppState& app, std::string_view event, const json::Value& payload) {
    expect_state_unlocked("emit_event");
    return app.hooks().emit_event(app, event, payload);
}

void notify(AppState& app, const Notice& notice) {
    expect_state_unlocked("notify");
    app.hooks().notify(app, notice);
}

}  // namespace ombrel::state
