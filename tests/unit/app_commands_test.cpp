// The page's commands through the one dispatcher: every command with good arguments, with
// missing or ill-typed ones, and names it does not know; each call answered exactly once.
// Also the synchronous bodies whose outcome is theirs alone (reclaim_proxy, get_sub_url,
// remove_subscription, window_close and quit_app).
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/commands.h"
#include "ombrel/platform/registry.h"
#include "store/settings_file.h"
#include "subscription/storage.h"
#include "support/app_harness.h"
#include "support/fake_service.h"
#include "support/loopback_server.h"
#include "support/sample_subscription.h"
#include "support/sandbox.h"

namespace ombrel::app {
namespace {

using test::Answer;
using test::AppHarness;

class Commands : public ::testing::Test {
  protected:
    test::Sandbox sandbox;
    // No service and no Discord client: their pipes lead nowhere.
    test::ScopedEnv pipes{"OMBREL_PIPE_DIR", (sandbox / "pipes").string()};
    test::ScopedEnv program_files{"ProgramFiles", (sandbox / "pf").string()};
    test::ScopedEnv registry{"OMBREL_REGISTRY_DIR", (sandbox / "registry").string()};
    // The update check stays on loopback, where nothing answers.
    test::ScopedEnv update_feed{"OMBREL_UPDATE_URL", "https://127.0.0.1:" +
                                                         std::to_string(test::unused_loopback_port()) +
                                                         "/app/windows/latest.json"};

    Commands() { std::filesystem::create_directories(sandbox / "pipes"); }
};

TEST_F(Commands, EveryCommandIsAnsweredOnceAndUnknownNamesAreLeftToTheShell) {
    struct Case {
        const char* name;
        json::Value args;
        // "ok", "ok:null", "ok:snapshot", "ok:array", or "error:" and the exact text, or
        // "error" for any rejection.
        std::string expect;
    };
    const std::string connect_type =
        "error:invalid args `serverId` for command `connect`: invalid type: integer `5`, expected a string";
    const std::vector<Case> cases = {
        {"get_state", json::Value::object(), "ok:snapshot"},
        {"get_logs", json::Value::object(), "ok:array"},
        {"connect", {{"serverId", nullptr}, {"group", "*"}}, "error:no_server"},
        {"connect", {{"serverId", 5}, {"group", nullptr}}, connect_type},
        {"connect", {{"serverId", nullptr}, {"group", json::Value::array()}},
         "error:invalid args `group` for command `connect`: invalid type: sequence, expected a string"},
        {"disconnect", json::Value::object(), "ok:null"},
        {"reclaim_proxy", json::Value::object(), "error:not_connected"},
        {"ping_servers", json::Value::object(), "ok:null"},
        {"add_subscription", {{"url", "ftp://panel.example/sub"}}, "error:invalid_url"},
        {"add_subscription", {{"url", ""}}, "error:invalid_url"},
        {"add_subscription", json::Value::object(),
         "error:invalid args `url` for command `add_subscription`: command add_subscription missing required key url"},
        {"add_subscription", {{"url", nullptr}},
         "error:invalid args `url` for command `add_subscription`: invalid type: null, expected a string"},
        {"refresh_subscription", json::Value::object(), "error:no_subscription"},
        {"remove_subscription", json::Value::object(), "ok:snapshot"},
        {"get_sub_url", json::Value::object(), "ok:null"},
        {"set_settings", {{"patch", {{"lang", "en"}}}}, "ok:snapshot"},
        {"set_settings", json::Value::object(),
         "error:invalid args `patch` for command `set_settings`: command set_settings missing required key patch"},
        {"set_settings", {{"patch", {{"socks_port", "x"}}}}, "error"},
        {"install_service", json::Value::object(), "error"},
        {"check_for_updates", json::Value::object(), "any"},
        {"install_update", json::Value::object(), "any"},
        {"window_close", json::Value::object(), "ok:null"},
        {"quit_app", json::Value::object(), "ok:null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + json::to_compact(c.args));
        AppHarness harness(sandbox / "data");
        Answer answer = harness.call(c.name, c.args, std::chrono::seconds(20));
        EXPECT_TRUE(answer.handled);
        ASSERT_TRUE(answer.answered);
        EXPECT_EQ(answer.answers, 1);
        if (c.expect == "any") continue;
        if (c.expect.starts_with("ok")) {
            EXPECT_TRUE(answer.ok) << json::to_compact(answer.value);
            if (c.expect == "ok:null") {
                EXPECT_TRUE(answer.value.is_null());
            } else if (c.expect == "ok:array") {
                EXPECT_TRUE(answer.value.is_array());
            } else if (c.expect == "ok:snapshot") {
                EXPECT_TRUE(answer.value.contains("conn"));
            }
        } else {
            EXPECT_FALSE(answer.ok);
            if (c.expect.starts_with("error:")) {
                EXPECT_EQ(answer.error(), c.expect.substr(6));
            }
        }
    }

    AppHarness harness(sandbox / "data");
    for (const char* name : {"Get_state", "get_state ", "", "ping", "connect2"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(harness.call(name, json::Value::object(), std::chrono::milliseconds(200)).handled);
    }
}

TEST_F(Commands, QuitEndsTheProgramAndWindowCloseFollowsTheSetting) {
    {
        AppHarness harness(sandbox / "a");
        EXPECT_TRUE(harness.call("quit_app").ok);
        EXPECT_EQ(harness.exit_requests(), std::vector<int>{0});
    }
    {
        AppHarness harness(sandbox / "b");  // close_to_tray is on by default
        EXPECT_TRUE(harness.call("window_close").ok);
        EXPECT_TRUE(harness.exit_requests().empty());
        auto visibility = harness.page().payloads("app-visibility");
        ASSERT_EQ(visibility.size(), 1u);
        EXPECT_EQ(visibility[0], false);
    }
    {
        test::AppHarnessOptions options;
        options.settings.close_to_tray = false;
        AppHarness harness(sandbox / "c", options);
        EXPECT_TRUE(harness.call("window_close").ok);
        EXPECT_EQ(harness.exit_requests(), std::vector<int>{0});
    }
}

// The bodies that disconnect wait on the service (and on the core): the main thread, which
// runs the window and the tray, answers meanwhile. The service here holds its answer to the
// status request until the main thread has answered, however long that takes.
TEST_F(Commands, BodiesThatWaitOnTheServiceNeverHoldTheMainThread) {
    test::TrustedServicePipe trusted;
    std::mutex mutex;
    std::promise<void> may_answer;
    std::shared_future<void> answer_status;
    test::FakeService service([&](const std::string& line, int) {
        if (!line.ends_with(R"({"cmd":"status"})"))
            return test::FakeService::Answer{.bytes = "", .hang = true};
        std::shared_future<void> held;
        {
            std::lock_guard lock(mutex);
            held = answer_status;
        }
        held.wait();
        return test::FakeService::Answer{R"({"ok":true,"running":false,"kill_switch":false})"
                                         "\n"};
    });
    auto asked = [&] {
        std::size_t n = 0;
        for (const auto& event : service.events()) n += event.ends_with(R"({"cmd":"status"})");
        return n;
    };
    for (const char* name : {"disconnect", "quit_app", "window_close", "remove_subscription"}) {
        SCOPED_TRACE(name);
        {
            std::lock_guard lock(mutex);
            may_answer = {};
            answer_status = may_answer.get_future().share();
        }
        // Whatever happens below, the service answers before the harness ends.
        struct Release {
            std::promise<void>& promise;
            ~Release() {
                try {
                    promise.set_value();
                } catch (const std::future_error&) {
                }
            }
        };
        test::AppHarnessOptions options;
        options.settings.close_to_tray = false;
        AppHarness harness(sandbox / name, options);
        Release release{may_answer};
        const std::size_t before = asked();
        auto answer = std::async(std::launch::async, [&] { return harness.call(name); });
        ASSERT_TRUE(test::wait_for([&] { return asked() > before; }));
        auto main_thread = std::async(std::launch::async, [&] { harness.on_main([] {}); });
        EXPECT_TRUE(test::wait_for([&] {
            return main_thread.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        may_answer.set_value();
        EXPECT_TRUE(answer.get().ok);
    }
}

TEST_F(Commands, GetSubUrlGivesTheWholeLinkThatTheSnapshotMasks) {
    test::AppHarnessOptions options;
    options.subscription = test::sample_subscription("https://panel.example/sub/SecretToken123");
    AppHarness harness(sandbox / "data", options);
    EXPECT_EQ(harness.call("get_sub_url").value, "https://panel.example/sub/SecretToken123");
    EXPECT_EQ(harness.call("get_state").value["sub"]["url_masked"], "https://panel.example/sub/Secr••••••n123");
}

TEST_F(Commands, RemoveSubscriptionForgetsTheServersAndTheirFilesAndPublishes) {
    test::AppHarnessOptions options;
    options.subscription = test::sample_subscription("https://panel.example/sub/abc");
    options.settings.last_server = "0123456789ab";
    std::filesystem::create_directories(sandbox / "data");
    AppHarness harness(sandbox / "data", options);
    subscription::save_subscription(sandbox / "data", *options.subscription);
    harness.state().with_lock([](state::StateInner& s) { s.probe_history["0123456789ab"].push_back(40u); });
    ASSERT_TRUE(std::filesystem::exists(sandbox / "data" / "subscription.bin"));

    Answer answer = harness.call("remove_subscription");
    ASSERT_TRUE(answer.ok);
    EXPECT_TRUE(answer.value["sub"].is_null());
    EXPECT_TRUE(answer.value["pings"].empty());
    EXPECT_TRUE(answer.value["settings"]["last_server"].is_null());
    EXPECT_FALSE(std::filesystem::exists(sandbox / "data" / "subscription.bin"));
    EXPECT_FALSE(store::load_settings(sandbox / "data").last_server.has_value());
    auto states = harness.page().payloads("state");
    ASSERT_FALSE(states.empty());
    EXPECT_TRUE(states.back()["sub"].is_null());
}

TEST_F(Commands, ReclaimProxyTakesOurPortBackOnlyWhileOurCoreListens) {
    test::AppHarnessOptions options;
    AppHarness harness(sandbox / "data", options);
    auto& proxy = harness.proxy();
    proxy.values["ProxyEnable"] = platform::reg_dword(1);
    proxy.values["ProxyServer"] = platform::reg_string("10.0.0.9:3128");

    // Proxy mode: our port goes back in, and the warning goes.
    harness.state().with_lock([](state::StateInner& s) {
        s.status = state::Status::On;
        s.proxy_port = 17809;
        s.proxy_taken = "10.0.0.9:3128";
    });
    proxy.alive_ports = {17809};
    Answer answer = harness.call("reclaim_proxy");
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(test::FakeProxyPlatform::describe(proxy.values["ProxyServer"]), "sz 127.0.0.1:17809");
    EXPECT_TRUE(harness.state().with_lock([](state::StateInner& s) { return !s.proxy_taken; }));
    auto lines = harness.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("[app] system proxy taken back: 127.0.0.1:17809")) << lines.back();
    EXPECT_TRUE(harness.page().payloads("state").back()["conn"]["proxy_taken"].is_null());

    // A core that no longer listens: the system is not pointed at a dead port.
    proxy.values["ProxyServer"] = platform::reg_string("10.0.0.9:3128");
    proxy.alive_ports.clear();
    answer = harness.call("reclaim_proxy");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), "core_crashed");
    EXPECT_EQ(test::FakeProxyPlatform::describe(proxy.values["ProxyServer"]), "sz 10.0.0.9:3128");
}

}  // namespace
}  // namespace ombrel::app

namespace ombrel::app {
namespace {

// The core comes only from the client's own folder: without it a connect fails clearly, and
// nothing else is started in its place.
TEST_F(Commands, AConnectWithoutTheCoreFailsWithTheStartError) {
    test::AppHarnessOptions options;
    options.subscription = test::sample_subscription("https://panel.example/sub/abc");
    options.core_dir = sandbox / "resources" / "xray";  // not there
    AppHarness harness(sandbox / "data", options);
    Answer answer = harness.call("connect", {{"serverId", "0123456789ab"}, {"group", nullptr}},
                                 std::chrono::seconds(30));
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.error().starts_with("core_start:")) << answer.error();
    auto state = harness.call("get_state").value;
    EXPECT_EQ(state["conn"]["status"], "error");
    EXPECT_EQ(state["conn"]["error"], answer.value);
}

}  // namespace
}  // namespace ombrel::app
