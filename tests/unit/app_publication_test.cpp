// Publication: the snapshot, the tray texts and the Discord activity of each change, in the
// order the state changed, whatever the threads.
#include <gtest/gtest.h>

#include <thread>

#include "app/publication.h"
#include "support/app_harness.h"
#include "support/sample_subscription.h"
#include "support/sandbox.h"

namespace ombrel::app {
namespace {

using state::Status;

// The fields compared are the open item, the toggle item, the quit item and the tooltip. The
// toggle reads Disconnect while On or Connecting, and Connect while Off or in Error. As with
// notices, any language other than the exact "en" gives Russian.
TEST(TrayTexts, FollowTheLanguageAndTheStatus) {
    struct Case {
        const char* lang;
        Status status;
        TrayTexts texts;
    } cases[] = {
        {"en", Status::Off, {"Open Ombrel", "Connect", "Quit", "Ombrel — not protected"}},
        {"en", Status::Connecting, {"Open Ombrel", "Disconnect", "Quit", "Ombrel — connecting…"}},
        {"en", Status::On, {"Open Ombrel", "Disconnect", "Quit", "Ombrel — protected"}},
        {"en", Status::Error, {"Open Ombrel", "Connect", "Quit", "Ombrel — not protected"}},
        {"ru", Status::On, {"Открыть Ombrel", "Отключить", "Выйти", "Ombrel — защищено"}},
        {"ru", Status::Connecting, {"Открыть Ombrel", "Отключить", "Выйти", "Ombrel — подключение…"}},
        {"", Status::Error, {"Открыть Ombrel", "Подключить", "Выйти", "Ombrel — не защищено"}},
        {"de", Status::Off, {"Открыть Ombrel", "Подключить", "Выйти", "Ombrel — не защищено"}},
        {"EN", Status::Off, {"Открыть Ombrel", "Подключить", "Выйти", "Ombrel — не защищено"}},
    };
    // This compares whole TrayTexts values, so all four texts must match at once.
    for (const Case& c : cases) EXPECT_EQ(tray_texts(c.lang, c.status), c.texts) << c.lang;
}

// The fixed id is the same one that server_id is set to in the activity test below.
store::Server server(std::string country, bool lte = false,
                     std::optional<std::string> exit_country = std::nullopt) {
    store::Server s;
    s.id = "0123456789ab";
    s.country = std::move(country);
    s.lte = lte;
    s.exit_country = std::move(exit_country);
    return s;
}

// Known codes give their flag and country name. An LTE server is named as a bypass, and it takes
// its exit country's flag when one is set. "UN" and "" give the "other" label. An unknown
// upper-case code gets its flag and the code itself, while the lower-case "de" is returned as it
// stands.
TEST(DiscordActivity, NamesThePlaceWithItsFlag) {
    struct Case {
        store::Server server;
        bool english;
        const char* place;
    } cases[] = {
        {server("DE"), true, "🇩🇪 Germany"},
        {server("DE"), false, "🇩🇪 Германия"},
        {server("RU", true), true, "🇷🇺 LTE bypass"},
        {server("RU", true, "DE"), false, "🇩🇪 Анти-глушилки"},
        {server("UN"), true, "Other"},
        {server(""), false, "Другое"},
        {server("XX"), true, "🇽🇽 XX"},
        {server("de"), true, "de"},
    };
    for (const Case& c : cases) EXPECT_EQ(activity_place(c.server, c.english), c.place) << c.place;
}

TEST(DiscordActivity, ShowsTheConnectionOnlyWhileItIsThere) {
    state::StateInner s;
    s.settings = store::default_settings();
    s.settings.lang = "en";
    s.subscription = test::sample_subscription("https://p.example/s");
    s.server_id = "0123456789ab";

    s.status = Status::On;
    // since is in milliseconds: 1700000000000 ms becomes the start timestamp 1700000000 s.
    s.since = 1700000000000;
    json::Value on = *discord_activity(s);
    EXPECT_EQ(on["details"], "VPN connected");
    EXPECT_EQ(on["state"], "🇩🇪 Germany");
    EXPECT_EQ(on["timestamps"], (json::Value{{"start", 1700000000}}));
    EXPECT_EQ(on["assets"]["large_text"], "Ombrel VPN");
    EXPECT_EQ(on["buttons"][0]["label"], "Connect VPN");

    // Without a start time, the timestamps key is left out entirely rather than set to null.
    s.since.reset();
    EXPECT_FALSE(discord_activity(s)->contains("timestamps"));

    s.status = Status::Connecting;
    // An id that matches no server in the subscription leaves out the state (place) key.
    s.server_id = "ffffffffffff";  // no such server
    json::Value connecting = *discord_activity(s);
    EXPECT_EQ(connecting["details"], "Connecting…");
    EXPECT_FALSE(connecting.contains("state"));

    // An error reads as disconnected, carries neither place nor timestamps, and offers the connect
    // button, here in Russian.
    s.status = Status::Error;
    s.server_id = "0123456789ab";
    s.settings.lang = "ru";
    json::Value error = *discord_activity(s);
    EXPECT_EQ(error["details"], "VPN отключён");
    EXPECT_FALSE(error.contains("state"));
    EXPECT_FALSE(error.contains("timestamps"));
    EXPECT_EQ(error["buttons"][0]["label"], "Подключить VPN");

    // With the setting off, there is no activity at all (nullopt), not an empty one.
    s.settings.discord_rpc = false;
    EXPECT_FALSE(discord_activity(s).has_value());
}

// On a desktop: on Windows the tray icon is a real one.
class PublicationOnDesktop : public ::testing::Test {
  protected:
    test::Sandbox sandbox;
};

// One publication must reach three places: the page as a "state" payload, the tray texts and the
// Discord presence.
TEST_F(PublicationOnDesktop, ReachesThePageTheTrayAndDiscord) {
    test::AppHarnessOptions options;
    options.tray = true;
    options.settings.lang = "en";
    test::AppHarness harness(sandbox.path(), options);
    harness.state().with_lock([](state::StateInner& s) { s.status = Status::Connecting; });
    publish_state(harness.app());
    // Running an empty body on the main loop waits for the tray update queued there before the
    // record is read.
    harness.on_main([] {});  // the tray's texts are set on the main loop

    auto states = harness.page().payloads("state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["conn"]["status"], "connecting");
    auto tray = harness.app().tray_by_id("main")->record();
    EXPECT_EQ(tray.tooltip, "Ombrel — connecting…");
    EXPECT_EQ(tray.menu[0].text, "Open Ombrel");
    EXPECT_EQ(tray.menu[1].text, "Disconnect");
    EXPECT_EQ(tray.menu[3].text, "Quit");
    // poll_changed gives true here for the woken presence task, and an empty value below when it
    // was not woken.
    ASSERT_TRUE(harness.presence().poll_changed().value_or(false));
    EXPECT_EQ((*harness.presence().latest())["details"], "Connecting…");

    // Nothing changed: the presence task is not woken again.
    publish_state(harness.app());
    EXPECT_FALSE(harness.presence().poll_changed().has_value());

    // Switched off: none, once.
    harness.state().with_lock([](state::StateInner& s) { s.settings.discord_rpc = false; });
    // Switching the setting off wakes the task once with no activity. A second publication with
    // nothing new does not wake it again.
    publish_state(harness.app());
    ASSERT_TRUE(harness.presence().poll_changed().value_or(false));
    EXPECT_FALSE(harness.presence().latest().has_value());
    publish_state(harness.app());
    EXPECT_FALSE(harness.presence().poll_changed().has_value());
}

// Several threads change the state and publish at once: the page sees the changes in the
// order they were made, and the page, the tray and Discord all end with the newest state.
TEST_F(PublicationOnDesktop, FollowsTheOrderOfTheChangesAcrossThreads) {
    test::AppHarnessOptions options;
    options.tray = true;
    test::AppHarness harness(sandbox.path(), options);
    constexpr int kThreads = 6, kChanges = 60;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kChanges; ++i) {
                harness.state().with_lock([&](state::StateInner& s) {
                    // expiry_notice_day serves as a change counter: each change raises it by one
                    // under the lock, so a snapshot's value tells which change it shows.
                    ++s.settings.expiry_notice_day;
                    // (t + i) % 4 cycles the status through the values 0 to 3, so the final status
                    // depends on which thread changed last.
                    s.status = static_cast<Status>((t + i) % 4);
                    s.settings.lang = i % 2 ? "en" : "ru";
                });
                publish_state(harness.app());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // This drains the main loop so that the tray's last update has landed.
    harness.on_main([] {});

    auto states = harness.page().payloads("state");
    // Each publish_state call sends exactly one snapshot: 6 × 60 = 360.
    ASSERT_EQ(states.size(), static_cast<std::size_t>(kThreads * kChanges));
    std::int64_t previous = 0;
    for (const auto& snapshot : states) {
        std::int64_t day = snapshot["settings"]["expiry_notice_day"].get<std::int64_t>();
        // Two publications may show the same change; none shows an older one after a newer.
        EXPECT_GE(day, previous);
        previous = day;
    }
    // The last snapshot shows the final change, 360, so the page ends on the newest state.
    EXPECT_EQ(previous, kThreads * kChanges);

    auto final_state = harness.state().with_lock([](state::StateInner& s) {
        return std::pair{s.settings.lang, s.status};
    });
    // The expected tray texts are derived from the state as it ended rather than fixed in advance,
    // because the thread order decides the last status and language.
    TrayTexts want = tray_texts(final_state.first, final_state.second);
    auto tray = harness.app().tray_by_id("main")->record();
    EXPECT_EQ(tray.tooltip, want.tooltip);
    EXPECT_EQ(tray.menu[1].text, want.toggle);
    // The presence must equal the activity computed from the final state, both when it is present
    // and when it is empty.
    EXPECT_EQ(harness.presence().latest(),
              harness.state().with_lock([](state::StateInner& s) { return discord_activity(s); }));
}

}  // namespace
}  // namespace ombrel::app
