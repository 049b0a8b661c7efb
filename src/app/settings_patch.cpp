// Stand-in until the settings patch is built: the patch is merged, saved and published, and
// nothing follows from it.
#include "app/settings_patch.h"

#include "app/app.h"
#include "app/snapshot.h"
#include "engine/persist.h"
#include "state/state.h"

namespace ombrel::app {

Result<json::Value> apply_settings(App& app, json::Value patch) {
    auto& state = app.state();
    auto merged = state.with_lock([&](state::StateInner& inner) -> Result<void> {
        json::Value value = store::settings_to_value(inner.settings);
        if (patch.is_object())
            for (auto& [key, v] : patch.items())
                if (key != "proxy_backup") value[key] = v;
        auto settings = store::settings_from_value(value);
        if (!settings) return std::move(settings).take_error();
        inner.settings = std::move(*settings);
        return {};
    });
    if (!merged) return std::move(merged).take_error();
    engine::persist_settings(state);
    publish_state(app);
    return ui_snapshot(state);
}

}  // namespace ombrel::app
