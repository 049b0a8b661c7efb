#include "engine/persist.h"

#include "state/state.h"
#include "store/atomic_file.h"
#include "store/settings_file.h"
#include "subscription/storage.h"

namespace ombrel::engine {

void persist_settings(AppState& app) {
    expect_state_unlocked("persist_settings");
    auto saves = lock_file_saves(settings_path(app.data_dir));
    Settings copy = app.with_lock([](StateInner& inner) { return inner.settings; });
    save_settings(app.data_dir, copy);
}

void persist_subscription(AppState& app) {
    expect_state_unlocked("persist_subscription");
    auto saves = lock_file_saves(subscription::subscription_path(app.data_dir));
    auto copy = app.with_lock([](StateInner& inner) { return inner.subscription; });
    subscription::save_subscription(app.data_dir, copy);
}

}  // namespace ombrel::engine
