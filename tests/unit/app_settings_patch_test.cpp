// The settings patch through the page's command: the reader's messages for values that do
// not fit, what a patch may and may not change, and its effects on the tray, start with
// Windows and a kill-switch block.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/settings_patch.h"
#include "ombrel/platform/registry.h"
#include "shell/autostart.h"
#include "store/settings_file.h"
#include "support/app_harness.h"
#include "support/sample_subscription.h"
#include "support/sandbox.h"

namespace ombrel::app {
namespace {

class SettingsPatch : public testing::Test {
  protected:
    test::Sandbox sandbox;
    test::ScopedEnv registry{"OMBREL_REGISTRY_DIR", sandbox.path().string()};

    static test::Answer patch(test::AppHarness& h, json::Value value) {
        return h.call("set_settings", json::Value{{"patch", std::move(value)}});
    }
    static store::Settings settings(test::AppHarness& h) {
        return h.state().with_lock([](state::StateInner& inner) { return inner.settings; });
    }
    static bool logged(test::AppHarness& h, std::string_view text) {
        auto lines = h.log_lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
};

TEST_F(SettingsPatch, ValuesThatDoNotFitRejectTheWholePatch) {
    struct Case {
        std::string patch;
        std::string error;
    } cases[] = {
        {R"({"kill_switch":"true"})", R"(invalid type: string "true", expected a boolean)"},
        {R"({"socks_port":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"socks_port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"socks_port":1.5})", "invalid type: floating point `1.5`, expected u16"},
        {R"({"lang":null})", "invalid type: null, expected a string"},
        {R"({"favorites":["DE",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"route_proxy":"a.com"})", R"(invalid type: string "a.com", expected a sequence)"},
        {R"({"expiry_notice_day":true})", "invalid type: boolean `true`, expected i64"},
        {R"({"http_port":{}})", "invalid type: map, expected u16"},
        // The first key in ascending order decides.
        {R"({"socks_port":"x","kill_switch":"y"})",
         R"(invalid type: string "y", expected a boolean)"},
        // A valid language does not pass with a mode that is not.
        {R"({"lang":"en","mode":3})", "invalid type: integer `3`, expected a string"},
        {R"({"lang":"en","mode":"vpn"})", R"(invalid value: string "vpn", expected "proxy" or "tun")"},
        {R"({"mode":"TUN"})", R"(invalid value: string "TUN", expected "proxy" or "tun")"},
        // A value that the error repeats is cut short, however long it was.
        {R"({"kill_switch":")" + std::string(100000, 'k') + R"("})",
         "invalid type: string \"" + std::string(64, 'k') + "…\", expected a boolean"},
        {R"({"mode":")" + std::string(100000, 'm') + R"("})",
         "invalid value: string \"" + std::string(64, 'm') + "…\", expected \"proxy\" or \"tun\""},
    };
    test::AppHarness h(sandbox.path());
    const store::Settings before = settings(h);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch.substr(0, 80));
        auto answer = patch(h, *json::parse(c.patch));
        ASSERT_TRUE(answer.answered);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(settings(h), before);
    }
    EXPECT_FALSE(sandbox.read("settings.json"));
    EXPECT_TRUE(h.page().payloads("state").empty());
}

TEST_F(SettingsPatch, WhatAPatchChangesAndWhatItLeaves) {
    store::Settings start;
    start.last_server = "0123456789ab";
    start.proxy_backup = store::ProxyBackup{1, "10.0.0.1:3128", "<local>", std::nullopt, {}};
    test::AppHarnessOptions options;
    options.settings = start;
    test::AppHarness h(sandbox.path(), options);

    // Not an object, or empty: the same settings, saved and published, and the snapshot.
    for (const char* text : {"{}", "null", "[1]", "\"lang\""}) {
        auto answer = patch(h, *json::parse(text));
        ASSERT_TRUE(answer.ok) << text << answer.error();
        EXPECT_TRUE(answer.value.contains("settings"));
        EXPECT_EQ(settings(h), start);
    }
    EXPECT_EQ(store::load_settings(sandbox.path()), start);
    EXPECT_EQ(h.page().payloads("state").size(), 4u);

    // The proxy backup is never taken from a patch; unknown keys are dropped; lists replace.
    auto answer = patch(h, *json::parse(R"({"proxy_backup":null,"Lang":"en","x":1,)"
                                        R"("route_direct":["b.com","a.com"],"last_server":null,)"
                                        R"("mode":"tun","socks_port":0})"));
    ASSERT_TRUE(answer.ok) << answer.error();
    store::Settings now = settings(h);
    EXPECT_EQ(now.proxy_backup, start.proxy_backup);
    EXPECT_EQ(now.lang, "");
    EXPECT_EQ(now.route_direct, (std::vector<std::string>{"b.com", "a.com"}));
    EXPECT_FALSE(now.last_server);
    EXPECT_EQ(now.mode, "tun");
    EXPECT_EQ(now.socks_port, 0);
    EXPECT_EQ(answer.value["settings"]["mode"], "tun");
    EXPECT_EQ(store::load_settings(sandbox.path()), now);
}

class SettingsPatchOnDesktop : public SettingsPatch {};

TEST_F(SettingsPatchOnDesktop, LanguageReachesTheTrayAndAutostartTheRunValue) {
    test::AppHarnessOptions options;
    options.tray = true;
    test::AppHarness h(sandbox.path(), options);
    const shell::Autostart& autostart = h.app().autostart();
    (void)autostart.disable();

    ASSERT_TRUE(patch(h, json::Value{{"lang", "en"}}).ok);
    auto tray = h.app().tray_by_id("main");
    ASSERT_TRUE(tray);
    EXPECT_TRUE(test::wait_for([&] { return tray->record().tooltip == "Ombrel — not protected"; }));
    ASSERT_TRUE(patch(h, json::Value{{"lang", "ru"}}).ok);
    EXPECT_TRUE(test::wait_for([&] { return tray->record().tooltip == "Ombrel — не защищено"; }));

    ASSERT_TRUE(patch(h, json::Value{{"autostart", true}}).ok);
    EXPECT_TRUE(autostart.is_enabled().value_or(false));
    // Unchanged: no call, so a value removed meanwhile stays removed.
    (void)autostart.disable();
    ASSERT_TRUE(patch(h, json::Value{{"autostart", true}}).ok);
    EXPECT_FALSE(autostart.is_enabled().value_or(true));
    ASSERT_TRUE(patch(h, json::Value{{"autostart", false}}).ok);
    ASSERT_TRUE(patch(h, json::Value{{"autostart", true}}).ok);
    EXPECT_TRUE(autostart.is_enabled().value_or(false));
    ASSERT_TRUE(patch(h, json::Value{{"autostart", false}}).ok);
    EXPECT_FALSE(autostart.is_enabled().value_or(true));
}

TEST_F(SettingsPatch, ABlockIsLiftedWhenTheSettingsNoLongerAskForIt) {
    // No service is there: it holds no block, so the lift stands.
    test::ScopedEnv pipes{"OMBREL_PIPE_DIR", sandbox.path().string()};
    store::Settings start;
    start.mode = "tun";
    start.kill_switch = true;
    test::AppHarnessOptions options;
    options.settings = start;
    test::AppHarness h(sandbox.path(), options);
    auto block = [&] {
        h.state().with_lock([](state::StateInner& inner) {
            inner.status = state::Status::Error;
            inner.error = "killswitch_active";
            inner.blocked = true;
            inner.previous_block = true;
        });
    };
    block();
    // Still asked for (kill switch on in TUN mode): the block stays.
    auto answer = patch(h, json::Value{{"lang", "en"}});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value["conn"]["blocked"], true);

    for (const char* change : {R"({"kill_switch":false})", R"({"mode":"proxy"})"}) {
        SCOPED_TRACE(change);
        h.state().with_lock([](state::StateInner& inner) {
            inner.settings.mode = "tun";
            inner.settings.kill_switch = true;
        });
        block();
        answer = patch(h, *json::parse(change));
        ASSERT_TRUE(answer.ok) << answer.error();
        EXPECT_EQ(answer.value["conn"]["blocked"], false);
        EXPECT_EQ(answer.value["conn"]["status"], "off");
        EXPECT_TRUE(answer.value["conn"]["error"].is_null());
        EXPECT_FALSE(h.state().with_lock([](state::StateInner& inner) { return inner.previous_block; }));
    }
    EXPECT_TRUE(logged(h, "[app] kill switch block lifted in settings"));
}

TEST_F(SettingsPatch, ModeAndRoutesReconnectALiveConnectionAndRestartAnAttempt) {
    struct Case {
        const char* what;
        state::Status status;
        const char* patch;
        bool reconnects;
    } cases[] = {
        {"mode while on", state::Status::On, R"({"mode":"tun"})", true},
        {"routes reordered while on", state::Status::On, R"({"route_direct":["b.com","a.com"]})", true},
        {"the same routes while on", state::Status::On, R"({"route_direct":["a.com","b.com"]})", false},
        {"a port while on", state::Status::On, R"({"socks_port":20000})", false},
        {"the kill switch while on in proxy mode", state::Status::On, R"({"kill_switch":true})", false},
        {"mode while off", state::Status::Off, R"({"mode":"tun"})", false},
        {"mode during an attempt", state::Status::Connecting, R"({"mode":"tun"})", true},
        {"the kill switch during an attempt", state::Status::Connecting, R"({"kill_switch":true})", true},
        {"the language during an attempt", state::Status::Connecting, R"({"lang":"en"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::Sandbox data;
        test::AppHarnessOptions options;
        options.settings.route_direct = {"a.com", "b.com"};
        options.subscription = test::sample_subscription("https://example.com/sub");
        test::AppHarness h(data.path(), options);
        const std::uint64_t before = h.state().with_lock([&](state::StateInner& inner) {
            inner.status = c.status;
            inner.server_id = "0123456789ab";
            return inner.generation;
        });
        auto generation = [&] {
            return h.state().with_lock([](state::StateInner& inner) { return inner.generation; });
        };
        ASSERT_TRUE(patch(h, *json::parse(c.patch)).ok);
        // A reconnect is a new connect attempt, which raises the generation.
        if (c.reconnects) {
            EXPECT_TRUE(test::wait_for([&] { return generation() > before; }));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(generation(), before);
        }
    }
}

}  // namespace
}  // namespace ombrel::app
