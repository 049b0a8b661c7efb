// Notifications: the texts of each notice in both languages, when the user is spared one,
// and the warning before the subscription ends, once per UTC day.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/notify.h"
#include "ombrel/platform/clock.h"
#include "shell/window.h"
#include "store/settings_file.h"
#include "support/app_harness.h"
#include "support/sample_subscription.h"
#include "support/sandbox.h"

namespace ombrel::app {
namespace {

namespace notice = state::notice;

// Each notice kind is checked in both languages, and the table also shows the language rule: only
// the exact string "en" gives English, while "", "de" and "EN" all fall back to the Russian texts.
TEST(Notify, TextsInBothLanguages) {
    struct Case {
        state::Notice notice;
        const char* lang;
        const char* title;
        const char* body;
    } cases[] = {
        {notice::Failover{"Berlin", "Paris"}, "en", "Switched to another server",
         "Berlin stopped responding. Ombrel is now connected to Paris."},
        {notice::Failover{"Berlin", "Paris"}, "ru", "Переключились на другой сервер",
         "Berlin перестал отвечать. Ombrel подключён к Paris."},
        {notice::Disconnected{"Servers are not responding."}, "en", "Ombrel is disconnected",
         "Servers are not responding. Open Ombrel to connect again."},
        {notice::Disconnected{"Серверы не отвечают."}, "ru", "Ombrel отключён",
         "Серверы не отвечают. Откройте Ombrel, чтобы подключиться снова."},
        {notice::ExpiresSoon{3}, "en", "Subscription ends soon",
         "3 day(s) left. Renew it in your account or in the Telegram bot."},
        {notice::ExpiresSoon{2}, "", "Подписка скоро закончится",
         "Осталось дней: 2. Продлите её в личном кабинете или в Telegram-боте."},
        {notice::Expired{}, "en", "Subscription has ended",
         "Renew it in your account or in the Telegram bot to keep using Ombrel."},
        {notice::Expired{}, "de", "Подписка закончилась",
         "Продлите её в личном кабинете или в Telegram-боте, чтобы продолжить пользоваться "
         "Ombrel."},
        {notice::UpdateAvailable{"0.2.12"}, "en", "Update available",
         "Ombrel 0.2.12 is ready to install. Open the app to update."},
        {notice::UpdateAvailable{"0.2.12"}, "EN", "Доступно обновление",
         "Ombrel 0.2.12 готов к установке. Откройте приложение, чтобы обновить."},
    };
    // The language is streamed into each failure message so that a failing row can be told apart
    // from its twin in the other language.
    for (const auto& c : cases) {
        NoticeText text = notice_text(c.notice, c.lang);
        EXPECT_EQ(text.title, c.title) << c.lang;
        EXPECT_EQ(text.body, c.body) << c.lang;
    }
}

// Each test gets its own sandbox folder, which serves as the harness's data directory, so settings
// and logs never leak between tests.
struct NotifyOnDesktop : testing::Test {
    test::Sandbox sandbox;

    // Options for a harness with a tray, so balloons have somewhere to appear. English is fixed so
    // the texts can be compared literally, and notifications default to on.
    static test::AppHarnessOptions with_tray(bool notifications = true) {
        test::AppHarnessOptions options;
        options.settings.lang = "en";
        options.settings.notifications = notifications;
        options.tray = true;
        return options;
    }

    // Returns the (title, body) pairs recorded by the tray with id "main", or an empty list when
    // there is none. The decltype operand is not evaluated, so naming the record's member through
    // a missing tray dereferences nothing.
    static std::vector<std::pair<std::string, std::string>> balloons(test::AppHarness& h) {
        auto tray = h.app().tray_by_id("main");
        return tray ? tray->record().balloons : decltype(tray->record().balloons){};
    }
};

// A notice is held back in only two cases: when the window is visible, not minimised and focused,
// or when notifications are switched off. In every other case, a balloon is shown.
TEST_F(NotifyOnDesktop, SparedOnlyWhileTheUserLooksAtTheWindowOrWhenSwitchedOff) {
    test::AppHarness h(sandbox.path(), with_tray());
    // No window yet: shown.
    notify(h.app(), notice::Expired{});
    EXPECT_EQ(balloons(h).size(), 1u);

    shell::Window* window = nullptr;
    // The window is built on the main loop. It starts with no page, which counts as closed to the
    // tray, so the next notice is still shown.
    h.on_main([&] { window = *h.app().build_window(WindowConfig{}); });
    // The page-only window: not visible without a page (closed to the tray): shown.
    notify(h.app(), notice::Expired{});
    EXPECT_EQ(balloons(h).size(), 2u);
    // Visible, not minimised, focused: nothing shown, nothing logged.
    window->pages_changed(1);
    notify(h.app(), notice::Expired{});
    EXPECT_EQ(balloons(h).size(), 2u);
    // Minimised (the page's document hidden): shown.
    window->page_visibility(false);
    notify(h.app(), notice::UpdateAvailable{"0.2.12"});
    ASSERT_EQ(balloons(h).size(), 3u);
    EXPECT_EQ(balloons(h).back().first, "Update available");

    // The switch is flipped under the state lock that notify reads from, so the very next call
    // already sees it off.
    h.state().with_lock([](state::StateInner& inner) { inner.settings.notifications = false; });
    notify(h.app(), notice::Expired{});
    EXPECT_EQ(balloons(h).size(), 3u);
    // Neither kind of suppression counts as a failure: no "notification not shown" line may appear
    // in the log.
    for (const auto& line : h.log_lines())
        EXPECT_EQ(line.find("notification not shown"), std::string::npos) << line;
}

// Without a tray, showing the notice fails, and that failure is logged with the "[app]
// notification not shown: " prefix.
TEST_F(NotifyOnDesktop, AFailureToShowIsLogged) {
    test::AppHarnessOptions options;  // no tray: nowhere to show
    test::AppHarness h(sandbox.path(), options);
    notify(h.app(), notice::Expired{});
    auto lines = h.log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("[app] notification not shown: ") != std::string::npos;
    }));
}

// Adds a controllable clock. TearDown clears it with an empty function, so later tests run on real
// time again.
class ExpiryNoticeOnDesktop : public NotifyOnDesktop {
  protected:
    // 1'750'000'000 / 86400 = 20254 whole days, leaving 54400 s, about 15 hours into UTC day
    // 20254.
    static constexpr std::int64_t kNow = 1'750'000'000;  // some time in the middle of a day
    void TearDown() override { platform::set_test_clock({}); }
    // Pins the platform clock to the given Unix seconds until it is reset.
    static void at(std::int64_t seconds) {
        platform::set_test_clock(
            [seconds] { return platform::SystemTime(std::chrono::seconds(seconds)); });
    }
    // Installs a sample subscription if none exists, then sets its end. Passing nullopt models a
    // subscription that never ends.
    static void expire_at(test::AppHarness& h, std::optional<std::int64_t> expire) {
        h.state().with_lock([&](state::StateInner& inner) {
            if (!inner.subscription) inner.subscription = test::sample_subscription("https://e.com/s");
            inner.subscription->info.expire = expire;
        });
    }
    // Reads expiry_notice_day, the UTC day number (seconds / 86400) of the last check that
    // counted. A value of 0 means no day has been spent yet.
    static std::int64_t stamp(test::AppHarness& h) {
        return h.state().with_lock(
            [](state::StateInner& inner) { return inner.settings.expiry_notice_day; });
    }
};

// The warning starts at exactly three days left (259200 = 3 × 86400), and one second more shows
// nothing. Days are counted down to whole days but not below 1 while time remains: both 172799 s
// (1.99 days) and 86399 s show 1. At 0 s or less, the expired text is shown instead.
TEST_F(ExpiryNoticeOnDesktop, ThresholdsAndDaysLeft) {
    struct Case {
        std::int64_t left;
        const char* body;  // null: nothing shown
    } cases[] = {
        {259201, nullptr},
        {259200, "3 day(s) left. Renew it in your account or in the Telegram bot."},
        {172800, "2 day(s) left. Renew it in your account or in the Telegram bot."},
        {172799, "1 day(s) left. Renew it in your account or in the Telegram bot."},
        {86399, "1 day(s) left. Renew it in your account or in the Telegram bot."},
        {1, "1 day(s) left. Renew it in your account or in the Telegram bot."},
        {0, "Renew it in your account or in the Telegram bot to keep using Ombrel."},
        {-400 * 86400LL, "Renew it in your account or in the Telegram bot to keep using Ombrel."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        // Every row gets a fresh sandbox and harness, so the stamp left by one row cannot silence
        // the next.
        test::Sandbox data;
        test::AppHarness h(data.path(), with_tray());
        at(kNow);
        expire_at(h, kNow + c.left);
        check_expiry_notice(h.app());
        auto shown = balloons(h);
        if (!c.body) {
            EXPECT_TRUE(shown.empty());
            // A check that shows nothing does not spend the day, so the stamp stays 0.
            EXPECT_EQ(stamp(h), 0);
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].second, c.body);
        // The stamp is today's UTC day, kNow / 86400 = 20254.
        EXPECT_EQ(stamp(h), kNow / 86400);
    }
    // No subscription, or one without an end: nothing.
    test::AppHarness h(sandbox.path(), with_tray());
    at(kNow);
    // The first check has no subscription at all, and the second has one with no end. Neither
    // shows or stamps anything.
    check_expiry_notice(h.app());
    expire_at(h, std::nullopt);
    check_expiry_notice(h.app());
    EXPECT_TRUE(balloons(h).empty());
    EXPECT_EQ(stamp(h), 0);
}

TEST_F(ExpiryNoticeOnDesktop, OncePerUtcDayAndStampedEvenWhenNotShown) {
    test::AppHarness h(sandbox.path(), with_tray());
    // The next UTC midnight is (20254 + 1) × 86400 = 1'750'032'000, which is 32000 s after kNow.
    const std::int64_t midnight = (kNow / 86400 + 1) * 86400;
    // That leaves 31990 s, under a day, so the first check shows "ends soon" with 1 day left.
    expire_at(h, midnight - 10);  // ends ten seconds before the next UTC day
    at(kNow);
    check_expiry_notice(h.app());
    // The stamp already equals today, so this check does nothing, and neither does the next, even
    // after the end moves.
    check_expiry_notice(h.app());  // the same day: nothing, whatever changed
    expire_at(h, kNow + 5);
    check_expiry_notice(h.app());
    ASSERT_EQ(balloons(h).size(), 1u);
    EXPECT_EQ(balloons(h)[0].first, "Subscription ends soon");

    // Day 20255 differs from the stamp, and the end (kNow + 5) has passed, so the expired notice
    // appears.
    at(midnight);  // the next UTC day, after the end
    check_expiry_notice(h.app());
    ASSERT_EQ(balloons(h).size(), 2u);
    EXPECT_EQ(balloons(h)[1].first, "Subscription has ended");

    // Switched off: the stamp is written and saved all the same, and the day is spent.
    h.state().with_lock([](state::StateInner& inner) { inner.settings.notifications = false; });
    // The clock moves to day 20256, which equals midnight / 86400 + 1.
    at(midnight + 86400);
    check_expiry_notice(h.app());
    EXPECT_EQ(balloons(h).size(), 2u);
    EXPECT_EQ(stamp(h), midnight / 86400 + 1);
    // The stamp is saved to the settings file as well as kept in memory: reloading from the
    // sandbox sees it.
    EXPECT_EQ(store::load_settings(sandbox.path()).expiry_notice_day, midnight / 86400 + 1);
    h.state().with_lock([](state::StateInner& inner) { inner.settings.notifications = true; });
    // Turning notifications back on the same day shows nothing, because that day was already
    // stamped while they were off.
    check_expiry_notice(h.app());
    EXPECT_EQ(balloons(h).size(), 2u);
}

}  // namespace
}  // namespace ombrel::app
