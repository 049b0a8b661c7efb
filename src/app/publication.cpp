#include "app/publication.h"

#include <utility>

#include "app/app.h"
#include "app/notify.h"
#include "app/snapshot.h"

namespace ombrel::app {

TrayTexts tray_texts(std::string_view lang, state::Status status) {
    const bool en = lang == "en";
    const bool active = status == state::Status::Connecting || status == state::Status::On;
    TrayTexts texts;
    texts.show = en ? "Open Ombrel" : "Открыть Ombrel";
    texts.toggle = active ? (en ? "Disconnect" : "Отключить") : (en ? "Connect" : "Подключить");
    texts.quit = en ? "Quit" : "Выйти";
    switch (status) {
        case state::Status::Connecting:
            texts.tooltip = en ? "Ombrel — connecting…" : "Ombrel — подключение…";
            break;
        case state::Status::On:
            texts.tooltip = en ? "Ombrel — protected" : "Ombrel — защищено";
            break;
        default:
            texts.tooltip = en ? "Ombrel — not protected" : "Ombrel — не защищено";
    }
    return texts;
}

void send_presence(const LatestSender<state::Presence>& presence_tx, state::Presence activity) {
    presence_tx.send(std::move(activity));
}

void publish_state(App& app) {
    expect_state_unlocked("publish_state");
    if (!app.has_state()) return;
    state::AppState& state = app.state();
    Publisher& publisher = app.publisher();

    struct Picture {
        json::Value snapshot;
        std::string lang;
        state::Status status;
        state::Presence activity;
    };
    // One look at the state for all three, and the next publication looks only after this
    // one has handed everything on: what the page, the tray and Discord end with is always
    // the newest state.
    std::lock_guard order(publisher.order_);
    Picture picture = state.with_lock([&](state::StateInner& inner) {
        return Picture{snapshot_of(state, inner), inner.settings.lang, inner.status,
                       discord_activity(inner)};
    });
    (void)app.emit("state", picture.snapshot);
    publisher.want_tray_texts(app, tray_texts(picture.lang, picture.status));
    send_presence(state.presence_tx, std::move(picture.activity));
}

void Publisher::want_tray_texts(App& app, TrayTexts texts) {
    {
        std::lock_guard lock(tray_mutex_);
        bool queued = tray_pending_.has_value();
        tray_pending_ = texts;
        if (queued) return;  // the job on its way takes the newest texts
    }
    app.post_main([weak = app.weak_from_this()] {
        if (auto app = weak.lock()) app->publisher().apply_tray_texts(*app);
    });
}

// On the main thread: the tray's own thread may be busy with a click whose handler publishes,
// so the texts are set from here, after every lock has been let go.
void Publisher::apply_tray_texts(App& app) {
    std::optional<TrayTexts> texts;
    {
        std::lock_guard lock(tray_mutex_);
        texts = std::exchange(tray_pending_, std::nullopt);
    }
    if (!texts || !app.has_state()) return;
    auto items = app.state().with_tray_items(
        [](std::optional<state::TrayItems>& held) { return held; });
    if (items) {
        if (auto tray = items->tray.lock()) {
            (void)tray->set_item_text(items->ids[0], texts->show);
            (void)tray->set_item_text(items->ids[1], texts->toggle);
            (void)tray->set_item_text(items->ids[2], texts->quit);
        }
    }
    if (auto tray = app.tray_by_id("main")) (void)tray->set_tooltip(texts->tooltip);
}

void ShellHooks::publish_state(state::AppState&) {
    if (auto app = app_.lock()) app::publish_state(*app);
}

Result<void> ShellHooks::emit_event(state::AppState&, std::string_view event,
                                    const json::Value& payload) {
    auto app = app_.lock();
    if (!app) return make_error("the application has ended");
    return app->emit(event, payload);
}

void ShellHooks::notify(state::AppState&, const state::Notice& notice) {
    if (auto app = app_.lock()) app::notify(*app, notice);
}

}  // namespace ombrel::app
