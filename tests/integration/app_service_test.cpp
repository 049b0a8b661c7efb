// The settings patch and the start-up check against the service program with a tunnel that
// comes up (the fake sing-box makes the adapter in a network namespace of the service's
// own; making a TUN adapter needs root): the kill switch goes over the tunnel's own pipe, a
// block left by an earlier run is found, one lifted in the settings is lifted in the
// service, and a tunnel left running without the kill switch is stopped.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/settings_patch.h"
#include "app/startup_tasks.h"
#include "support/app_harness.h"
#include "support/app_state.h"
#include "support/fake_service.h"
#include "support/tunnel_service.h"
#include "svc/service_client.h"

namespace ombrel::app {
namespace {

using namespace std::chrono_literals;

class AppService : public testing::Test {
  protected:
    test::TunnelService service;
    test::ServiceSandbox& box = service.box;

    void SetUp() override {
        if (auto why = test::TunnelService::unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(service.start());
    }

    static json::Value status() {
        auto s = svc::service_status();
        return s ? *s : json::Value(s.error());
    }
    static bool logged(test::AppHarness& h, std::string_view text) {
        auto lines = h.log_lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
    static store::Settings tun_settings(bool kill_switch) {
        store::Settings s;
        s.mode = "tun";
        s.kill_switch = kill_switch;
        return s;
    }
    // A tunnel of this run, as a committed connect in TUN mode leaves it.
    static void connected(test::AppHarness& h, svc::TunSession session) {
        h.state().with_lock([&](state::StateInner& inner) {
            inner.status = state::Status::On;
            inner.server_id = "0123456789ab";
        });
        test::set_tunnel(h.state(), state::TunnelOwned{std::move(session)});
    }
    // Runs the start-up check to its end on the harness's runtime.
    static void run_check(test::AppHarness& h) {
        std::atomic<bool> done = false;
        auto app = h.shared_app();
        h.app().spawn([](std::shared_ptr<App> app, std::atomic<bool>& done) -> boost::asio::awaitable<void> {
            co_await check_stale_kill_switch(app);
            done = true;
        }(app, done));
        ASSERT_TRUE(test::wait_for([&] { return done.load(); }, 60s));
    }
};

TEST_F(AppService, TheKillSwitchGoesOverTheTunnelsOwnPipe) {
    test::AppHarnessOptions options;
    options.settings = tun_settings(false);
    test::AppHarness h(box.sandbox() / "data", options);
    auto session = svc::start_service_blocking({17808, false, {"example.com"}, {"C:\\app.exe"}},
                                               std::nullopt).session;
    ASSERT_TRUE(session) << session.error();
    connected(h, std::move(*session));

    auto answer = h.call("set_settings", json::Value{{"patch", {{"kill_switch", true}}}}, 30s);
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(status()["kill_switch"], true);
    EXPECT_EQ(status()["running"], true);
    auto params = h.state().with_lock(
        [](state::StateInner& inner) { return inner.tunnel.session()->params; });
    EXPECT_EQ(params, (svc::TunParams{17808, true, {"example.com"}, {"C:\\app.exe"}}));
    // No reconnect and no change of the record: the tunnel took it as it runs.
    EXPECT_EQ(answer.value["conn"]["status"], "on");

    // Its own pipe is what the service answers to: with the service gone, the patch fails
    // and the setting stays; a service that is not there holds no tunnel, which the record
    // says (the watchdog makes it again once the service is back).
    service.stop();
    answer = h.call("set_settings", json::Value{{"patch", {{"kill_switch", false}}}}, 60s);
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), "tun:service_missing");
    EXPECT_TRUE(h.state().with_lock([](state::StateInner& inner) { return inner.settings.kill_switch; }));
    EXPECT_EQ(test::tunnel_held(h.state()), "nothing");
}

TEST_F(AppService, ABlockLeftByTheLastRunIsFoundAndLiftedInTheSettings) {
    // The previous run: a tunnel with the kill switch armed, whose owner went away.
    {
        auto session = svc::start_service_blocking({17808, true, {}, {}}, std::nullopt).session;
        ASSERT_TRUE(session) << session.error();
    }
    ASSERT_TRUE(test::wait_for([] { return status()["running"] == true; }));
    ASSERT_EQ(status()["kill_switch"], true);

    test::AppHarnessOptions options;
    options.settings = tun_settings(true);
    test::AppHarness h(box.sandbox() / "data", options);
    run_check(h);
    auto conn = h.page().payloads("state").back()["conn"];
    EXPECT_EQ(conn["status"], "error");
    EXPECT_EQ(conn["error"], "killswitch_active");
    EXPECT_EQ(conn["blocked"], true);
    EXPECT_EQ(h.page().payloads("state").back()["service"]["installed"], true);
    EXPECT_TRUE(logged(h, "[app] kill switch from the previous session is still blocking the internet"));
    EXPECT_EQ(status()["running"], true);  // nothing stopped

    auto answer = h.call("set_settings", json::Value{{"patch", {{"kill_switch", false}}}}, 30s);
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(answer.value["conn"]["status"], "off");
    EXPECT_EQ(answer.value["conn"]["blocked"], false);
    EXPECT_EQ(status()["running"], false);
    EXPECT_TRUE(logged(h, "[app] kill switch block lifted in settings"));
}

TEST(AppServiceRefusal, ABlockTheServiceDidNotLiftStaysShown) {
    test::Sandbox sandbox;
    test::ScopedEnv pipes{"OMBREL_PIPE_DIR", sandbox.path().string()};
    test::FakeService refusing([](const std::string&, int) {
        return test::FakeService::Answer{"{\"error\":\"tunnel busy\",\"ok\":false}\n"};
    });
    test::AppHarnessOptions options;
    options.settings.mode = "tun";
    options.settings.kill_switch = true;
    test::AppHarness h(sandbox.path(), options);
    h.state().with_lock([](state::StateInner& inner) {
        inner.status = state::Status::Error;
        inner.error = "killswitch_active";
    });
    test::set_tunnel(h.state(), state::BlockKept{});
    auto answer = h.call("set_settings", json::Value{{"patch", {{"kill_switch", false}}}}, 30s);
    ASSERT_TRUE(answer.ok) << answer.error();
    // The settings stand; the block is shown until the service has let it go.
    EXPECT_EQ(answer.value["settings"]["kill_switch"], false);
    EXPECT_EQ(answer.value["conn"]["blocked"], true);
    EXPECT_EQ(answer.value["conn"]["error"], "killswitch_active");
    // The refusal leaves what the service holds unknown, a block possible.
    EXPECT_EQ(test::tunnel_held(h.state()), "unknown");
    auto lines = h.log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("[app] kill switch block could not be lifted: tunnel busy") != std::string::npos;
    }));
    EXPECT_TRUE(refusing.wait_for_event("line 1 {\"cmd\":\"stop\"}"));
}

TEST_F(AppService, ATunnelLeftRunningWithoutTheKillSwitchIsStopped) {
    // Another owner still holds a tunnel without the kill switch when this run starts.
    auto session = svc::start_service_blocking({17808, false, {}, {}}, std::nullopt).session;
    ASSERT_TRUE(session) << session.error();
    test::AppHarness h(box.sandbox() / "data");
    run_check(h);
    EXPECT_EQ(status()["running"], false);
    auto conn = h.page().payloads("state").back()["conn"];
    EXPECT_EQ(conn["status"], "off");
    EXPECT_EQ(conn["blocked"], false);
}

TEST_F(AppService, WithoutTheServiceNothingIsFound) {
    service.stop();
    test::AppHarness h(box.sandbox() / "data");
    run_check(h);
    ASSERT_FALSE(h.page().payloads("state").empty());
    auto last = h.page().payloads("state").back();
    EXPECT_EQ(last["service"]["installed"], false);
    EXPECT_EQ(last["conn"]["status"], "off");
}

}  // namespace
}  // namespace ombrel::app
