// What the set-up repairs from an earlier run (our system proxy left behind by a killed
// client, a start-with-Windows value that starts something else), the one switch of the
// command line, and what the exit gives back.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/entry.h"
#include "app/publication.h"
#include "app/setup.h"
#include "core/core_process.h"
#include "engine/traffic_monitor.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/registry.h"
#include "shell/autostart.h"
#include "store/log.h"
#include "store/settings_file.h"
#include "support/app_harness.h"
#include "support/app_state.h"
#include "support/core_dirs.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace ombrel::app {
namespace {

using test::FakeProxyPlatform;

std::string value_text(FakeProxyPlatform& proxy, const std::string& name) {
    auto it = proxy.values.find(name);
    return it == proxy.values.end() ? "-" : FakeProxyPlatform::describe(it->second);
}

bool logged(const store::LogBuffer& ring, std::string_view text) {
    for (const auto& line : ring.lines())
        if (line.ends_with(text)) return true;
    return false;
}

TEST(StartedMinimized, OnlyTheExactSwitchCounts) {
    struct Case {
        std::vector<std::string> args;
        bool minimized;
    } cases[] = {
        {{"ombrel"}, false},
        {{"ombrel", "--minimized"}, true},
        {{"ombrel", "--minimized", "--minimized"}, true},
        {{"ombrel", "--MINIMIZED"}, false},
        {{"ombrel", "-minimized"}, false},
        {{"ombrel", "--minimized=1"}, false},
        {{"ombrel", " --minimized"}, false},
        {{"--minimized"}, true},  // the program path is looked at too
    };
    for (const Case& c : cases) EXPECT_EQ(started_minimized(c.args), c.minimized) << c.args.back();
}

class ProxyRecovery : public ::testing::Test {
  protected:
    test::Sandbox sandbox;
    FakeProxyPlatform proxy;
    std::shared_ptr<store::LogBuffer> ring = std::make_shared<store::LogBuffer>();
    store::Settings settings = store::default_settings();
    const store::ProxyBackup users{1, "10.1.1.1:8080", "<local>", std::nullopt, {}};

    void current(std::uint32_t enable, const std::string& server) {
        proxy.values["ProxyEnable"] = platform::reg_dword(enable);
        proxy.values["ProxyServer"] = platform::reg_string(server);
    }
    store::Settings saved() { return store::load_settings(sandbox.path()); }
};

// A client killed in proxy mode: the user's proxy comes back and the recovery is logged.
TEST_F(ProxyRecovery, OurProxyLeftBehindGivesTheUsersBack) {
    settings.proxy_backup = users;
    current(1, "127.0.0.1:17809");
    recover_system_proxy(settings, sandbox.path(), ring, proxy);
    EXPECT_EQ(value_text(proxy, "ProxyServer"), "sz 10.1.1.1:8080");
    EXPECT_EQ(value_text(proxy, "ProxyOverride"), "sz <local>");
    EXPECT_TRUE(logged(*ring, "[app] recovered after an unexpected exit, system proxy: previous proxy restored"));
    EXPECT_FALSE(settings.proxy_backup);
    EXPECT_FALSE(saved().proxy_backup);
}

// Another port of ours that nobody serves counts as left behind too.
TEST_F(ProxyRecovery, ADeadLocalProxyCountsAsLeftBehind) {
    settings.proxy_backup = users;
    current(1, "127.0.0.1:23456");
    recover_system_proxy(settings, sandbox.path(), ring, proxy);
    EXPECT_EQ(value_text(proxy, "ProxyServer"), "sz 10.1.1.1:8080");
    EXPECT_FALSE(saved().proxy_backup);
}

// The proxy now belongs to another program that answers: nothing restored, nothing logged,
// the backup dropped.
TEST_F(ProxyRecovery, AForeignProxyIsLeftAloneAndTheBackupDropped) {
    settings.proxy_backup = users;
    current(1, "127.0.0.1:3128");
    proxy.alive_ports = {3128};
    store::save_settings(sandbox.path(), settings);
    recover_system_proxy(settings, sandbox.path(), ring, proxy);
    EXPECT_EQ(value_text(proxy, "ProxyServer"), "sz 127.0.0.1:3128");
    EXPECT_TRUE(ring->lines().empty());
    EXPECT_FALSE(settings.proxy_backup);
    EXPECT_FALSE(saved().proxy_backup);
}

// A restore that could not write the user's values back keeps the backup for the next start.
TEST_F(ProxyRecovery, AFailedRestoreKeepsTheBackupForTheNextStart) {
    settings.proxy_backup = users;
    current(1, "127.0.0.1:17809");
    store::save_settings(sandbox.path(), settings);
    proxy.failing = {"set ProxyServer"};
    recover_system_proxy(settings, sandbox.path(), ring, proxy);
    EXPECT_TRUE(logged(*ring, "[app] recovered after an unexpected exit, system proxy: previous proxy restored"));
    EXPECT_EQ(settings.proxy_backup, users);
    EXPECT_EQ(saved().proxy_backup, users);

    proxy.failing.clear();  // the next start
    recover_system_proxy(settings, sandbox.path(), ring, proxy);
    EXPECT_EQ(value_text(proxy, "ProxyServer"), "sz 10.1.1.1:8080");
    EXPECT_FALSE(saved().proxy_backup);
}

class AutostartRepair : public ::testing::Test {
  protected:
    test::Sandbox box;
    test::ScopedEnv registry{"OMBREL_REGISTRY_DIR", box.path().string()};
    std::string name = "OmbrelTest." + std::to_string(std::random_device{}());
    std::filesystem::path program = box.path() / "Program Files" / "Ombrel" / "ombrel.exe";
    std::string program_text = platform::simplify_path(program);
    shell::Autostart autostart{name, program, {"--minimized"}};
    std::shared_ptr<store::LogBuffer> ring = std::make_shared<store::LogBuffer>();

    ~AutostartRepair() override {
        if (auto key = platform::RegKey::open(platform::RegRoot::CurrentUser, shell::kRunKey, true))
            (void)key->remove(name);
    }
    void put(const std::string& text) {
        auto key = platform::RegKey::create(platform::RegRoot::CurrentUser, shell::kRunKey);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->set(name, platform::reg_string(text)));
    }
    std::optional<std::string> run_value() {
        auto key = platform::RegKey::open(platform::RegRoot::CurrentUser, shell::kRunKey);
        return key ? key->get_text(name) : std::nullopt;
    }
};

TEST_F(AutostartRepair, OnlyAValueThatStartsAnotherProgramIsRewrittenQuoted) {
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        return s;
    };
    const std::string quoted = autostart.command_line();
    struct Case {
        std::string value;
        bool rewritten;
    } cases[] = {
        {quoted, false},
        {"  \"" + upper(program_text) + "\" --minimized --other", false},
        {"\"C:\\Old\\Ombrel\\ombrel.exe\" --minimized", true},
        // This program's path unquoted, with blanks in it: it would run "...\Program" first.
        {program_text + " --minimized", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        put(c.value);
        ring = std::make_shared<store::LogBuffer>();
        repair_autostart(autostart, program_text, ring);
        EXPECT_EQ(*run_value(), c.rewritten ? quoted : c.value);
        EXPECT_EQ(logged(*ring, "[app] autostart pointed to another copy (" + c.value + "); now starts this one"),
                  c.rewritten);
    }
}

TEST_F(AutostartRepair, AMissingValueOrProgramPathChangesNothing) {
    repair_autostart(autostart, program_text, ring);
    EXPECT_FALSE(run_value());
    put("\"C:\\Old\\ombrel.exe\"");
    repair_autostart(autostart, "", ring);
    EXPECT_EQ(*run_value(), "\"C:\\Old\\ombrel.exe\"");
    EXPECT_TRUE(ring->lines().empty());
}

// What the exit finds of a connection in proxy mode: our proxy in the system and the user's
// backed up in the settings, which are not saved yet.
struct ProxyModeApp {
    static test::AppHarnessOptions users_proxy_backed_up() {
        test::AppHarnessOptions options;
        options.settings.proxy_backup = store::ProxyBackup{1, "10.1.1.1:8080", std::nullopt, std::nullopt, {}};
        return options;
    }
    ProxyModeApp() {
        std::filesystem::create_directories(sandbox / "data");
        proxy.values["ProxyEnable"] = platform::reg_dword(1);
        proxy.values["ProxyServer"] = platform::reg_string("127.0.0.1:17809");
    }

    test::Sandbox sandbox;
    test::ScopedEnv pipes{"OMBREL_PIPE_DIR", sandbox.path().string()};
    test::AppHarness harness{sandbox / "data", users_proxy_backed_up()};
    FakeProxyPlatform& proxy = harness.proxy();
};

// The exit while connected in proxy mode: the presence cleared before anything else, the
// user's proxy back, the core gone, the settings saved without the backup, "exit" logged.
TEST(AppExit, GivesTheSystemBackInOrder) {
    ProxyModeApp app;
    test::Sandbox& sandbox = app.sandbox;
    test::AppHarness& harness = app.harness;
    FakeProxyPlatform& proxy = app.proxy;

    auto core_dir = test::fake_core_dir(sandbox, json::Value::object());
    auto core = core::start_core(core_dir, json::Value::object(), harness.state().log_ring, "core");
    ASSERT_TRUE(core) << core.error();
    const std::uint32_t pid = core->pid();
    harness.state().with_lock([&](state::StateInner& s) {
        s.status = state::Status::On;
        s.since = 1700000000000;
        s.proxy_port = 17809;
        s.core_child = std::move(*core);
    });
    publish_state(harness.app());
    ASSERT_TRUE(harness.presence().latest().has_value());

    bool presence_cleared_before_proxy = false;
    proxy.on_step = [&](const std::string&) {
        if (!presence_cleared_before_proxy)
            presence_cleared_before_proxy = !harness.presence().latest().has_value();
    };
    on_app_exit(harness.app(), RunEvent::ExitRequested);  // ignored
    EXPECT_EQ(value_text(proxy, "ProxyServer"), "sz 127.0.0.1:17809");
    on_app_exit(harness.app(), RunEvent::Exit);
    proxy.on_step = nullptr;

    EXPECT_TRUE(presence_cleared_before_proxy);
    EXPECT_EQ(value_text(proxy, "ProxyServer"), "sz 10.1.1.1:8080");
    EXPECT_FALSE(test::process_alive(pid));
    EXPECT_FALSE(store::load_settings(sandbox / "data").proxy_backup);
    EXPECT_TRUE(std::filesystem::exists(sandbox / "data" / "settings.json"));
    EXPECT_TRUE(logged(*harness.state().log_ring, "[app] exit"));
    EXPECT_TRUE(logged(*harness.state().log_ring, "[app] system proxy: previous proxy restored"));
}

// The end of the user's session while a quit's exit is under way (or the other way round):
// the second caller returns only once the exit's work is done, for the system may end the
// process as soon as either has returned. The first exit holds at its first step on the
// system proxy until the second caller has returned, or for half a second: a second caller
// that does not wait returns meanwhile, with the user's proxy and settings not yet back.
TEST(AppExit, ASecondCallerReturnsOnlyOnceTheExitIsDone) {
    ProxyModeApp app;
    test::AppHarness& harness = app.harness;
    FakeProxyPlatform& proxy = app.proxy;
    harness.state().with_lock([](state::StateInner& s) {
        s.status = state::Status::On;
        s.proxy_port = 17809;
    });

    std::promise<void> second_returned;
    std::future<void> returned = second_returned.get_future();
    std::thread second;
    bool done_when_second_returned = false;
    proxy.on_step = [&](const std::string&) {
        if (second.joinable()) return;
        second = std::thread([&] {
            on_app_exit(harness.app(), RunEvent::Exit);
            done_when_second_returned = value_text(proxy, "ProxyServer") == "sz 10.1.1.1:8080" &&
                                        logged(*harness.state().log_ring, "[app] exit") &&
                                        std::filesystem::exists(app.sandbox / "data" / "settings.json");
            second_returned.set_value();
        });
        (void)returned.wait_for(std::chrono::milliseconds(500));
    };
    on_app_exit(harness.app(), RunEvent::Exit);
    ASSERT_TRUE(second.joinable());
    second.join();
    proxy.on_step = nullptr;
    EXPECT_TRUE(done_when_second_returned);
    EXPECT_EQ(value_text(proxy, "ProxyServer"), "sz 10.1.1.1:8080");
}

// The exit ends the connection for everything that watches it: a traffic monitor still
// running sees the generation move on and ends, rather than take the core's stop for a crash
// (a false log line, and a second save behind the exit's).
TEST(AppExit, RaisesTheGenerationSoThatNoMonitorTakesItsCrashPath) {
    test::Sandbox sandbox;
    test::ScopedEnv pipes{"OMBREL_PIPE_DIR", sandbox.path().string()};
    test::AppHarness harness(sandbox / "data");
    auto core = core::start_core(test::fake_core_dir(sandbox, json::Value::object()),
                                 json::Value::object(), harness.state().log_ring, "core");
    ASSERT_TRUE(core) << core.error();
    const auto generation = test::commit_connection(harness.state(), "0123456789ab", std::move(*core));
    auto monitor = boost::asio::co_spawn(
        harness.app().runtime_executor(),
        engine::traffic_monitor(harness.shared_app()->shared_state(), generation,
                                test::unused_loopback_port(),
                                {std::chrono::milliseconds(20), &harness.proxy()}),
        boost::asio::use_future);

    on_app_exit(harness.app(), RunEvent::Exit);
    ASSERT_EQ(monitor.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(logged(*harness.state().log_ring, "[app] the core stopped unexpectedly"));
    EXPECT_TRUE(logged(*harness.state().log_ring, "[app] exit"));
    harness.state().with_lock([&](state::StateInner& s) {
        EXPECT_EQ(s.generation, generation + 1);
        EXPECT_NE(s.status, state::Status::Error);
    });
}

}  // namespace
}  // namespace ombrel::app
