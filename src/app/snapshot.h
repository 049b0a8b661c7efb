#pragma once
// The UiSnapshot: the one JSON object from which the page draws everything. Built fresh from
// the shared state on every call; the subscription link goes out masked, and the servers'
// configurations, the provider's rules, the core, the service's pipe, the generation, the
// proxy port and the block left by the previous run stay inside.
//
// Top level (keys in ascending order, every key always present): best, conn, device, home,
// pinging, pings, service, settings, sub, unstable, update, updating, version.

#include <string>
#include <string_view>

#include "ombrel/common/json.h"

namespace ombrel::state {
class AppState;
struct StateInner;
}  // namespace ombrel::state

namespace ombrel::app {

// The snapshot of this moment; takes the state lock itself, for the whole build.
json::Value ui_snapshot(state::AppState& app);

// The same from a state whose lock the caller holds.
json::Value snapshot_of(const state::AppState& app, const state::StateInner& inner);

// The link with the middle of its last segment hidden: a last segment of 9 characters or
// more keeps its first and last 4 around six bullets ("••••••"); anything shorter, and a
// link without "/", is shown as it is. Characters, not bytes.
std::string mask_subscription_url(std::string_view url);

}  // namespace ombrel::app
