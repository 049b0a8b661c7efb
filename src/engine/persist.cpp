/*
 * Saves the shared state's settings and subscription: each save takes that file's save lock,
 * copies the value under the state lock, then writes the copy with only the save lock still held.
 */
#include "engine/persist.h"

#include "state/state.h"
#include "store/atomic_file.h"
#include "store/settings_file.h"
#include "subscription/storage.h"

namespace ombrel::engine {

void persist_settings(state::AppState& app) {
    expect_state_unlocked("persist_settings");
    auto saves = store::lock_file_saves(store::settings_path(app.data_dir));
    store::Settings copy = app.with_lock([](state::StateInner& inner) { return inner.settings; });
    store::save_settings(app.data_dir, copy);
}

void persist_subscription(state::AppState& app) {
    expect_state_unlocked("persist_subscription");
    auto saves = store::lock_file_saves(subscription::subscription_path(app.data_dir));
    // The copy is taken inside the save lock, so a later caller's newer copy can never be written
    // before this older one.
    auto copy = app.with_lock([](state::StateInner& inner) { return inner.subscription; });
    subscription::save_subscription(app.data_dir, copy);
}

}  // namespace ombrel::engine
