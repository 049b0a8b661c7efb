#pragma once
// Saving what the shared state holds: the settings and the subscription.

namespace ombrel::state {
class AppState;
}

namespace ombrel::engine {

// Copies the state's settings under the state lock and saves the copy after releasing it.
// Saves are serialised and the copy is taken inside the file's save lock, so overlapping
// calls never write an older copy over a newer one. Takes the state lock itself: never call
// it with the lock held.
void persist_settings(state::AppState& app);

// Saves the state's current subscription (or removes the file when there is none): the copy
// is taken under the state lock inside the file's save lock, so overlapping saves always
// leave the newest state on disk. Takes the state lock itself: never call it with the lock
// held. Every change of the state's subscription is followed by this call.
void persist_subscription(state::AppState& app);

}  // namespace ombrel::engine
