#pragma once
// How a change of the shared state reaches everything outside it: the snapshot goes to the
// page as the event "state", the tray shows texts for the language and the status, and the
// Discord presence task gets the activity of the connection.
//
// Publications are serialised: each one builds its snapshot, its tray texts and its activity
// from one look at the state and hands them on before the next one looks, so the page, the
// tray and the presence always end with the newest state, whatever the threads. The tray's
// texts are set on the main thread with no lock held.

#include <mutex>
#include <optional>
#include <string_view>

#include "ombrel/common/channels.h"
#include "state/state.h"

namespace ombrel::app {

class App;

// The maker's addresses that the activity shows.
inline constexpr std::string_view kDiscordIconUrl = "https://ombrel.app/images/discord-icon.png";
inline constexpr std::string_view kMakerSiteUrl = "https://ombrel.app";

// The texts of the tray menu's items and of the tray's tooltip.
struct TrayTexts {
    std::string_view show, toggle, quit, tooltip;
    bool operator==(const TrayTexts&) const = default;
};

// English when lang is exactly "en", Russian for anything else; the kill-switch block does
// not change them.
TrayTexts tray_texts(std::string_view lang, state::Status status);

// The Discord activity of the state as it is (the caller holds the state lock), or none
// while Discord presence is switched off: "details", "assets" and "buttons" always; "state"
// (the flag and name of the server's country) while connecting or on through a server of the
// subscription; "timestamps" while on since a known time.
state::Presence discord_activity(const state::StateInner& inner);

// The text of the activity's "state" for a server.
std::string activity_place(const store::Server& server, bool english);

// Stores the activity, or none to clear the presence; the presence task wakes only when it
// differs from the one held.
void send_presence(const LatestSender<state::Presence>& presence_tx, state::Presence activity);

// Publishes the state: the snapshot as the event "state", the tray texts, the activity.
// Every failure inside is dropped. Takes the state lock itself; does nothing before the
// set-up has registered the state.
void publish_state(App& app);

// The serialising point of publication and the tray texts waiting for the main thread; one
// per application.
class Publisher {
  private:
    friend void publish_state(App& app);
    void want_tray_texts(App& app, TrayTexts texts);
    void apply_tray_texts(App& app);

    std::mutex order_;
    std::mutex tray_mutex_;
    std::optional<TrayTexts> tray_pending_;
};

// The state's hooks in the running program: publication, events to the page and
// notifications go to the application while it exists.
class ShellHooks : public state::AppHooks {
  public:
    explicit ShellHooks(std::weak_ptr<App> app) : app_(std::move(app)) {}
    void publish_state(state::AppState& state) override;
    Result<void> emit_event(state::AppState& state, std::string_view event,
                            const json::Value& payload) override;
    void notify(state::AppState& state, const state::Notice& notice) override;

  private:
    std::weak_ptr<App> app_;
};

}  // namespace ombrel::app
