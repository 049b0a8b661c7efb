/*
 * Turns state notices into a title and body in English or Russian and shows them as system
 * notifications, and decides once per day whether the subscription's end calls for such a notice.
 * notify and check_expiry_notice hold the state lock only while they copy or stamp settings, and
 * let it go before the window is queried, the settings are saved or the notifier is called.
 * check_expiry_notice writes its day stamp first, saves it, and only then hands the notice to
 * notify.
 */
#include "app/notify.h"

#include <optional>
#include <string_view>
#include <variant>

#include "app/app.h"
#include "app/window_handlers.h"
#include "engine/persist.h"
#include "ombrel/platform/clock.h"
#include "shell/window.h"
#include "state/state.h"
#include "store/log.h"

namespace ombrel::app {
namespace {

// Seconds in a day. Days are counted as whole days since the Unix epoch, so a "day" here is a UTC
// calendar day.
constexpr std::int64_t kDay = 86400;
// The warning window: an end at most 259200 s away is announced.
constexpr std::int64_t kWarnAhead = 3 * kDay;

// "{}" in the pattern replaced by the values in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    // Each "{}" takes the next value in order. Placeholders left over when the values run out stay
    // as they are, and unused values are dropped: fill("{} to {}", {"A"}) gives "A to {}".
    std::string out;
    auto next = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // On the last character, substr yields one character, so the comparison fails there
        // without reading past the end.
        if (pattern.substr(i, 2) == "{}" && next != values.end()) {
            out += *next++;
            // Skips the closing brace, which belongs to the placeholder just replaced.
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// Whether the user is looking at the main window right now.
bool looking_at_window(App& app) {
    // Each window query returns an optional. A null window, a failed visibility query or a failed
    // focus query leaves this false. A failed minimised query is passed over, and the focus then
    // decides.
    bool looking = false;
    with_main_window(app, [&](shell::Window* window) {
        if (!window) return;
        auto visible = window->is_visible();
        if (!visible || !*visible) return;
        auto minimized = window->is_minimized();
        if (minimized && *minimized) return;
        auto focused = window->is_focused();
        looking = focused && *focused;
    });
    return looking;
}

}  // namespace

// Picks the notice's alternative at compile time. Any lang other than exactly "en" gets Russian.
NoticeText notice_text(const state::Notice& notice, std::string_view lang) {
    const bool en = lang == "en";
    return std::visit(
        [en](const auto& n) -> NoticeText {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, state::notice::Failover>) {
                return en ? NoticeText{"Switched to another server",
                                       fill("{} stopped responding. Ombrel is now connected to {}.",
                                            {n.from, n.to})}
                          : NoticeText{"Переключились на другой сервер",
                                       fill("{} перестал отвечать. Ombrel подключён к {}.",
                                            {n.from, n.to})};
            } else if constexpr (std::is_same_v<T, state::notice::Disconnected>) {
                return en ? NoticeText{"Ombrel is disconnected",
                                       fill("{} Open Ombrel to connect again.", {n.reason})}
                          : NoticeText{"Ombrel отключён",
                                       fill("{} Откройте Ombrel, чтобы подключиться снова.",
                                            {n.reason})};
            } else if constexpr (std::is_same_v<T, state::notice::ExpiresSoon>) {
                // The day count is filled in as plain decimal digits, in both languages.
                const std::string days = std::to_string(n.days);
                return en ? NoticeText{"Subscription ends soon",
                                       fill("{} day(s) left. Renew it in your account or in the "
                                            "Telegram bot.",
                                            {days})}
                          : NoticeText{"Подписка скоро закончится",
                                       fill("Осталось дней: {}. Продлите её в личном кабинете или "
                                            "в Telegram-боте.",
                                            {days})};
            } else if constexpr (std::is_same_v<T, state::notice::Expired>) {
                return en ? NoticeText{"Subscription has ended",
                                       "Renew it in your account or in the Telegram bot to keep "
                                       "using Ombrel."}
                          : NoticeText{"Подписка закончилась",
                                       "Продлите её в личном кабинете или в Telegram-боте, чтобы "
                                       "продолжить пользоваться Ombrel."};
            } else {
                // Every alternative not matched by an earlier branch ends up here and must have a
                // version member. A new kind of notice needs its own branch above, or it is worded
                // as an update.
                return en ? NoticeText{"Update available",
                                       fill("Ombrel {} is ready to install. Open the app to update.",
                                            {n.version})}
                          : NoticeText{"Доступно обновление",
                                       fill("Ombrel {} готов к установке. Откройте приложение, "
                                            "чтобы обновить.",
                                            {n.version})};
            }
        },
        notice);
}

void notify(App& app, const state::Notice& notice) {
    struct Wanted {
        std::string lang;
        bool on;
    };
    auto& state = app.state();
    // Only the language and the switch are copied under the lock, and the lock is let go before
    // the window queries and the notifier run.
    Wanted wanted = state.with_lock([](state::StateInner& inner) {
        return Wanted{inner.settings.lang, inner.settings.notifications};
    });
    if (!wanted.on || looking_at_window(app)) return;
    NoticeText text = notice_text(notice, wanted.lang);
    // A failure is logged and not returned, so callers cannot tell whether anything was shown.
    if (auto shown = app.notifier().show(text.title, text.body); !shown)
        store::log_app(state.log_ring, "notification not shown: " + shown.error());
}

void check_expiry_notice(App& app) {
    auto& state = app.state();
    const std::int64_t now = platform::unix_now();
    // Integer division: now = 1000000 gives day 11.
    const std::int64_t today = now / kDay;
    std::optional<std::int64_t> expire = state.with_lock([&](state::StateInner& inner) {
        std::optional<std::int64_t> due;
        // No subscription, or one without a known end, never stamps the day or notifies.
        if (!inner.subscription || !inner.subscription->info.expire) return due;
        const std::int64_t end = *inner.subscription->info.expire;
        // An end in the past always passes; the difference is taken only when it cannot overflow.
        if (inner.settings.expiry_notice_day == today || (end > now && end - now > kWarnAhead))
            return due;
        // The stamp is set under the same lock as the check, so a second call on the same day
        // finds it and returns before notifying.
        inner.settings.expiry_notice_day = today;
        due = end;
        return due;
    });
    if (!expire) return;
    // Saved outside the lock, before the notification, so the stamp persists even if the notice is
    // then suppressed or fails.
    engine::persist_settings(state);
    // Whole days left, rounded down and at least 1: 200000 s left gives 2, and 50000 s gives 0,
    // raised to 1. An end at or before now gives Expired.
    if (*expire > now)
        notify(app, state::notice::ExpiresSoon{std::max<std::int64_t>(1, (*expire - now) / kDay)});
    else
        notify(app, state::notice::Expired{});
}

}  // namespace ombrel::app
