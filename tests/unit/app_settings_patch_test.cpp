// The settings patch through the page's command: the reader's messages for values that do
// not fit, what a patch may and may not change, and its effects on the tray, start with
// Windows and a kill-switch block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "app/commands.h"
#include "app/settings_patch.h"
#include "ombrel/platform/registry.h"
#include "shell/autostart.h"
#include "store/settings_file.h"
#include "support/app_harness.h"
#include "support/app_state.h"
#include "support/core_dirs.h"
#include "support/fake_service.h"
#include "support/loopback_server.h"
#include "support/sample_subscription.h"
#include "support/sandbox.h"
#include "support/seam_holder.h"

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
        {R"({"lang":"en","mode":"vpn"})",
         R"(invalid value: string "vpn", expected "proxy" or "tun")"},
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

// Changes sent one after the other, each building on the one before (as stars pressed in
// quick succession each send the whole list), apply in the order they were sent: the last
// one stands, in the state and in the file.
TEST_F(SettingsPatch, ChangesSentInQuickSuccessionApplyInTheirOrder) {
    test::AppHarness h(sandbox.path());
    constexpr int kChanges = 40;
    std::atomic<int> answered = 0;
    h.on_main([&] {
        std::vector<std::string> favorites;
        for (int i = 0; i < kChanges; ++i) {
            favorites.push_back("C" + std::to_string(i));
            json::Value list = json::Value::array();
            for (const auto& f : favorites) list.push_back(f);
            shell::Invocation call{"set_settings", json::Value{{"patch", {{"favorites", list}}}},
                                   shell::Reply(i, [&](std::string) { ++answered; })};
            ASSERT_TRUE(app::invoke_handler(h.shared_app(), call));
        }
    });
    ASSERT_TRUE(test::wait_for([&] { return answered == kChanges; }));
    EXPECT_EQ(settings(h).favorites.size(), std::size_t{kChanges});
    EXPECT_EQ(store::load_settings(sandbox.path()).favorites, settings(h).favorites);
}

// The service's answer to the second start request (the first starts the tunnel), held until
// released. A ReleaseAtEnd made after the harness releases it at the latest, so that the
// harness's end, which waits for the blocking pool, never waits on a held answer.
struct HeldStart {
    std::promise<void> promise;
    std::shared_future<void> may_answer = promise.get_future().share();
    std::atomic<int> starts = 0;
    std::once_flag released;

    test::FakeService::Script script() {
        return [this](const std::string& line, int) {
            if (line.find("\"start\"") != std::string::npos && ++starts == 2) may_answer.wait();
            return test::FakeService::Answer{"{\"ok\":true}\n"};
        };
    }
    bool holding() {
        return test::wait_for([&] { return starts == 2; });
    }
    void release() {
        std::call_once(released, [&] { promise.set_value(); });
    }
};

struct ReleaseAtEnd {
    HeldStart& held;
    ~ReleaseAtEnd() { held.release(); }
};

// A stand-in service, trusted, on a pipe in the folder given, holding its second start.
struct ServiceOnThePipe {
    explicit ServiceOnThePipe(const std::filesystem::path& dir)
        : pipes("OMBREL_PIPE_DIR", dir.string()) {}
    test::ScopedEnv pipes;
    test::TrustedServicePipe trusted;
    HeldStart held;
    test::FakeService service{held.script()};
};

// A live tunnel in TUN mode, its session started with the service.
void live_tunnel(test::AppHarness& h) {
    auto session = svc::start_service_blocking({17808, false, {}, {}}, std::nullopt).session;
    ASSERT_TRUE(session.ok()) << session.error();
    h.state().with_lock([&](state::StateInner& inner) {
        inner.status = state::Status::On;
        inner.server_id = "0123456789ab";
    });
    test::set_tunnel(h.state(), state::TunnelOwned{std::move(*session)});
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
        });
        test::set_tunnel(h.state(), state::BlockKept{});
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
        EXPECT_EQ(test::tunnel_held(h.state()), "nothing");
    }
    EXPECT_TRUE(logged(h, "[app] kill switch block lifted in settings"));
}

TEST_F(SettingsPatch, ModeAndRoutesReconnectALiveConnectionAndRestartAnAttempt) {
    struct Case {
        const char* what;
        state::Status status;
        const char* patch;
        bool reconnects;
        const char* mode = "proxy";
    } cases[] = {
        {"mode while on", state::Status::On, R"({"mode":"tun"})", true},
        {"routes reordered while on", state::Status::On, R"({"route_direct":["b.com","a.com"]})",
         true},
        {"the same routes while on", state::Status::On, R"({"route_direct":["a.com","b.com"]})",
         false},
        {"a port while on", state::Status::On, R"({"socks_port":20000})", false},
        {"the kill switch while on in proxy mode", state::Status::On, R"({"kill_switch":true})",
         false},
        {"mode while off", state::Status::Off, R"({"mode":"tun"})", false},
        {"mode during an attempt", state::Status::Connecting, R"({"mode":"tun"})", true},
        // The kill switch means nothing to a proxy-mode attempt.
        {"the kill switch during an attempt", state::Status::Connecting, R"({"kill_switch":true})",
         false},
        {"the kill switch during a TUN attempt", state::Status::Connecting,
         R"({"kill_switch":true})", true, "tun"},
        {"the language during an attempt", state::Status::Connecting, R"({"lang":"en"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::Sandbox data;
        test::AppHarnessOptions options;
        options.settings.route_direct = {"a.com", "b.com"};
        options.settings.mode = c.mode;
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

// An attempt that starts again for new settings goes on towards what it was asked for: a
// group keeps its fallback (three attempts here, all through dark servers), not only the
// one server it was trying.
TEST_F(SettingsPatch, AnAttemptStartedAgainKeepsItsGroup) {
    test::ScopedEnv pipes{"OMBREL_PIPE_DIR", sandbox.path().string()};
    test::AppHarnessOptions options;
    options.core_dir = test::fake_core_dir(sandbox, json::Value::object());
    store::Subscription sub = test::sample_subscription("https://example.com/sub");
    sub.servers.clear();
    for (const char* id : {"d00000000001", "d00000000002", "d00000000003"}) {
        store::Server server;
        server.id = server.remark = server.name = id;
        server.country = "DE";
        server.protocol = "vless";
        server.outbound = json::CompactValue(*json::parse(R"({"protocol":"vless","settings":{}})"));
        sub.servers.push_back(server);
    }
    options.subscription = sub;
    test::AppHarness h(sandbox.path() / "data", options);
    // Ports of this test's own: the default ones may be held by the same test running in the
    // other target's program at the same time, and a busy port ends the sequence at once.
    const std::uint16_t socks = test::unused_loopback_port(), http = test::unused_loopback_port();
    h.state().with_lock([&](state::StateInner& inner) {
        inner.status = state::Status::Connecting;
        inner.server_id = "d00000000002";
        inner.connect_target = state::ConnectTarget{{}, std::nullopt, "DE", false};
        inner.settings.socks_port = socks;
        inner.settings.http_port = http;
    });

    ASSERT_TRUE(patch(h, json::Value{{"route_direct", json::Value::array({"x.com"})}}).ok);
    // Three cores start and end one after another: on a loaded machine that takes a while.
    ASSERT_TRUE(test::wait_for(
        [&] {
            return h.state().with_lock([](state::StateInner& inner) { return inner.status; }) ==
                   state::Status::Error;
        },
        std::chrono::seconds(60)));
    auto lines = h.log_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("[app] connecting to d0000000000") !=
                                       std::string::npos;
                            }),
              3)
        << testing::PrintToString(lines);
}

// A kill-switch change on a live tunnel waits for the service's answer (up to a minute)
// without holding the state or the main thread: both answer while the service has not.
TEST_F(SettingsPatch, AKillSwitchChangeWaitsForTheServiceWithoutHoldingTheState) {
    ServiceOnThePipe service(sandbox.path());
    HeldStart& held = service.held;
    test::AppHarnessOptions options;
    options.settings.mode = "tun";
    test::AppHarness h(sandbox.path() / "data", options);
    ASSERT_NO_FATAL_FAILURE(live_tunnel(h));

    auto answer = std::async(std::launch::async, [&] {
        return patch(h, json::Value{{"kill_switch", true}});
    });
    // Whatever happens below, the service answers before the patch is waited for.
    ReleaseAtEnd release{held};
    ASSERT_TRUE(held.holding());
    // Both answer while the service still holds its answer, however long they take.
    auto state_lock =
        std::async(std::launch::async, [&] { h.state().with_lock([](state::StateInner&) {}); });
    auto main_thread = std::async(std::launch::async, [&] { h.on_main([] {}); });
    EXPECT_TRUE(test::wait_for([&] {
        return state_lock.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               main_thread.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));

    held.release();
    auto answered = answer.get();
    ASSERT_TRUE(answered.ok) << answered.error();
    h.state().with_lock([](state::StateInner& inner) {
        EXPECT_TRUE(inner.settings.kill_switch);
        ASSERT_TRUE(inner.tunnel.session());
        EXPECT_TRUE(inner.tunnel.session()->params.kill_switch);
    });
}

// A kill-switch change gives way to a connect that came after it: nothing goes to the service
// for it (that connect's tunnel is not the change's to restart), and the connection, live by
// now with the old kill switch, follows the new one by a reconnect.
TEST_F(SettingsPatch, AKillSwitchChangeGivesWayToAConnectThatCameAfterIt) {
    ServiceOnThePipe service(sandbox.path());
    test::AppHarnessOptions options;
    options.settings.mode = "tun";
    options.subscription = test::sample_subscription("https://example.com/sub");
    test::AppHarness h(sandbox.path() / "data", options);
    ASSERT_NO_FATAL_FAILURE(live_tunnel(h));
    ReleaseAtEnd release{service.held};  // a start for the change would be held
    auto generation = [&] {
        return h.state().with_lock([](state::StateInner& inner) { return inner.generation; });
    };

    test::SeamHolder seams;
    seams.arm("settings: kill switch decided");
    auto answer = std::async(std::launch::async, [&] {
        return patch(h, json::Value{{"kill_switch", true}});
    });
    ASSERT_TRUE(seams.wait_held("settings: kill switch decided"));
    // A connect that came after the change, committed with the old kill switch.
    const std::uint64_t connected =
        h.state().with_lock([](state::StateInner& inner) { return ++inner.generation; });
    seams.release("settings: kill switch decided");
    auto answered = answer.get();
    ASSERT_TRUE(answered.ok) << answered.error();
    EXPECT_EQ(service.held.starts.load(), 1);  // the live tunnel's own start alone
    EXPECT_TRUE(settings(h).kill_switch);
    EXPECT_TRUE(test::wait_for([&] { return generation() > connected; }));  // the reconnect
}

// While a kill-switch change waits for the service, the changes sent after it only queue:
// they hold none of the blocking pool's threads, so a body that needs the pool (closing to
// the tray here) is answered meanwhile. Once the service answers, the queued changes are
// applied and answered in the order they were sent, each answer showing its own change.
TEST_F(SettingsPatch, ChangesQueuedBehindOneThatWaitsForTheServiceLeaveThePoolFree) {
    ServiceOnThePipe service(sandbox.path());
    HeldStart& held = service.held;
    std::mutex mutex;
    std::vector<std::pair<int, json::Value>> answers;  // the call's number and its message
    test::AppHarnessOptions options;
    options.settings.mode = "tun";
    test::AppHarness h(sandbox.path() / "data", options);
    ReleaseAtEnd release{held};
    ASSERT_NO_FATAL_FAILURE(live_tunnel(h));

    auto send = [&](int n, json::Value patch) {
        h.on_main([&] {
            shell::Invocation call{"set_settings", json::Value{{"patch", std::move(patch)}},
                                   shell::Reply(n, [&, n](std::string message) {
                                       std::lock_guard lock(mutex);
                                       answers.emplace_back(n, *json::parse(message));
                                   })};
            ASSERT_TRUE(app::invoke_handler(h.shared_app(), call));
        });
    };
    auto answered = [&] {
        std::lock_guard lock(mutex);
        return answers.size();
    };
    send(0, json::Value{{"kill_switch", true}});
    ASSERT_TRUE(held.holding());
    const std::vector<json::Value> favorites = {json::Value::array({"DE"}),
                                                json::Value::array({"DE", "NL"}),
                                                json::Value::array({"DE", "NL", "FI"})};
    for (int n = 1; n <= 3; ++n) send(n, json::Value{{"favorites", favorites[n - 1]}});

    auto closed = h.call("window_close");
    EXPECT_TRUE(closed.ok) << "closing to the tray waited for the service";
    EXPECT_EQ(answered(), 0u);

    held.release();
    ASSERT_TRUE(test::wait_for([&] { return answered() == 4; }));
    std::lock_guard lock(mutex);
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(answers[n].first, n);
        const json::Value& message = answers[n].second;
        ASSERT_EQ(message["ok"], true) << json::to_compact(message);
        EXPECT_EQ(message["value"]["settings"]["kill_switch"], true);
        if (n > 0) {
            EXPECT_EQ(message["value"]["settings"]["favorites"], favorites[n - 1]);
        }
    }
}

}  // namespace
}  // namespace ombrel::app
