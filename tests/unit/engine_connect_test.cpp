// The connection engine's choices, budgets, generations and clean-ups, with the fake core
// (through it no server answers, or it fails as its script says) and a stand-in service.
// The runs through a real core and the real service are in the integration tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/core_process.h"
#include "core/local_ports.h"
#include "engine/core_wait.h"
#include "engine/disconnect.h"
#include "engine/fallback.h"
#include "engine/health.h"
#include "net/system_proxy.h"
#include "ombrel/platform/tcp.h"
#include "state/state.h"
#include "support/app_state.h"
#include "support/asio_run.h"
#include "support/core_dirs.h"
#include "support/engine_harness.h"
#include "support/fake_proxy_platform.h"
#include "support/port_taker.h"
#include "support/socks5_server.h"
#include "svc/service_client.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::Published;
using Lines = std::vector<std::string>;

EngineHarness::Options fake_core(json::Value script) {
    EngineHarness::Options options;
    options.fake_core = std::move(script);
    return options;
}

// Through the fake core that listens, every probe fails: the core takes the connection and
// closes it.
EngineHarness::Options unreachable() {
    return fake_core(json::Value::object());
}

EngineHarness::Options never_listening() {
    return fake_core(json::Value::object({{"listen", false}}));
}

std::optional<std::uint32_t> pending_pid(state::AppState& app) {
    return app.with_lock([](state::StateInner& s) -> std::optional<std::uint32_t> {
        if (!s.pending_core) return std::nullopt;
        return s.pending_core->pid();
    });
}

bool nothing_left(state::AppState& app) {
    return app.with_lock([](state::StateInner& s) {
        return !s.pending_core && !s.core_child && !s.proxy_port && !s.tunnel.session() &&
               !s.settings.proxy_backup;
    });
}

// The servers each attempt went to, from the "connecting to" lines.
Lines attempts(const EngineHarness& h) {
    const std::string prefix = "[app] connecting to remark ";
    Lines out;
    for (const auto& line : h.log_messages(prefix))
        out.push_back(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
    return out;
}

TEST(ConnectFallback, NoServerToChooseChangesNothing) {
    EngineHarness h(unreachable());
    EXPECT_EQ(h.connect().error(), "no_server");  // no subscription
    h.set_servers({h.server("a", "DE", false)});
    EXPECT_EQ(h.connect({}, std::nullopt, "NL").error(), "no_server");
    EXPECT_EQ(h.connect({"a"}, std::nullopt, "DE").error(), "no_server");

    auto unchanged = h.state().with_lock([](state::StateInner& s) {
        return s.generation == 0 && s.status == state::Status::Off && !s.settings.last_server;
    });
    EXPECT_TRUE(unchanged);
    EXPECT_TRUE(h.recorder().published().empty());
    EXPECT_TRUE(h.log_messages().empty()) << h.log_text();
}

TEST(ConnectFallback, UnreachableServersAreTriedInHealthOrderWithinTheBudget) {
    struct Case {
        std::string name;
        std::vector<std::string> exclude;
        std::optional<std::string> id;
        std::optional<std::string> group;
        bool from_failover = false;
        std::optional<std::string> last_server;
        Lines tried;
        bool widened = false;
    };
    const Case cases[] = {
        // Healthy ones first, then the never probed, the failing last; three attempts.
        {"a country", {}, std::nullopt, "DE", false, std::nullopt, {"d3", "d2", "d1"}},
        // A server named by the caller is never replaced.
        {"a named server", {}, "d4", std::nullopt, false, std::nullopt, {"d4"}},
        // The last server first, then its group (the LTE group holds no other).
        {"the last server", {}, std::nullopt, std::nullopt, false, "l1", {"l1"}},
        // One excluded server and five attempts, the country first, then the others.
        {"a failover",
         {"d3"},
         std::nullopt,
         "DE",
         true,
         std::nullopt,
         {"d2", "d1", "d4", "n1", "n2"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h(unreachable());
        h.set_servers({h.server("d1", "DE", false), h.server("d2", "DE", false),
                       h.server("d3", "DE", false), h.server("d4", "DE", false),
                       h.server("n1", "NL", false), h.server("n2", "NL", false),
                       h.server("n3", "NL", false), h.server("l1", "DE", false, true)});
        h.state().with_lock([&](state::StateInner& s) {
            for (auto [id, ms] : {std::pair{"d3", 80u}, {"d2", 120u}})
                engine::record_probe(s.probe_history, id, ms);
            engine::record_probe(s.probe_history, "d4", std::nullopt);
            s.settings.last_server = c.last_server;
        });

        EXPECT_EQ(h.connect(c.exclude, c.id, c.group, c.from_failover).error(),
                  "server_unreachable");
        EXPECT_EQ(attempts(h), c.tried) << h.log_text();
        for (const auto& id : c.tried) {
            auto failed = h.log_messages("[app] remark " + id + " (vless) failed: ");
            EXPECT_EQ(failed, Lines{"[app] remark " + id + " (vless) failed: server_unreachable"});
        }
        EXPECT_EQ(h.log_messages("[app] no working server left").size(), c.widened ? 1u : 0u);
        EXPECT_EQ(
            h.log_messages("[app] trying the next server in the same group").size() + c.widened,
            c.tried.size() - 1);

        // The give-up: the last server in the record, a failed sample for every one tried.
        EXPECT_EQ(h.record(), (Published{"error", c.tried.back(), "server_unreachable", false}));
        Lines statuses(c.tried.size(), "connecting");
        statuses.push_back("error");
        EXPECT_EQ(h.recorder().statuses(), statuses);
        EXPECT_TRUE(nothing_left(h.state()));
        h.state().with_lock([&](state::StateInner& s) {
            for (const auto& id : c.tried)
                EXPECT_EQ(s.probe_history[id].back(), std::nullopt) << id;
        });
    }
}

// The inbound ports of the configuration the fake core was given last.
std::pair<std::uint16_t, std::uint16_t> ports_given(const EngineHarness& h) {
    auto seen = test::fake_core_seen(h.core_dir());
    auto config = json::Value::parse(seen.value("stdin", std::string("{}")));
    std::pair<std::uint16_t, std::uint16_t> ports;
    for (const auto& inbound : config["inbounds"])
        (inbound["tag"] == "socks" ? ports.first : ports.second) = inbound["port"];
    return ports;
}

TEST(ConnectPorts, ConfiguredPortsAreUsedWhileFreeAndDistinct) {
    struct Case {
        std::string name;
        bool socks_taken;  // by another program, for longer than the attempt waits
        bool same;         // the settings give one port for both
        bool socks_configured, http_configured;
    };
    const Case cases[] = {
        {"both free", false, false, true, true},
        {"the SOCKS port taken", true, false, false, true},
        {"one port for both", false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h(unreachable());
        h.set_servers({h.server("a", "DE", false)});
        if (c.same) h.settings([](store::Settings& s) { s.http_port = s.socks_port; });
        const auto settings = h.state().with_lock([](state::StateInner& s) { return s.settings; });
        std::optional<platform::LoopbackListener> other;
        if (c.socks_taken)
            other.emplace(platform::LoopbackListener::open(settings.socks_port).value());

        EXPECT_EQ(h.connect({}, "a").error(), "server_unreachable");
        auto [socks, http] = ports_given(h);
        EXPECT_EQ(socks == settings.socks_port, c.socks_configured) << socks;
        EXPECT_EQ(http == settings.http_port, c.http_configured) << http;
        EXPECT_NE(socks, http);
        EXPECT_NE(socks, 0);
        EXPECT_NE(http, 0);
    }
}

// The port of its configuration that the fake core was given last, by role.
std::uint16_t metrics_given(const EngineHarness& h) {
    auto seen = test::fake_core_seen(h.core_dir());
    auto config = json::Value::parse(seen.value("stdin", std::string("{}")));
    const std::string listen = config["metrics"]["listen"];
    return static_cast<std::uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)));
}

// Another program takes the SOCKS port after the check found it free, before the core could
// bind it, and carries traffic as a working proxy would: nothing of the attempt goes through
// it, and the core starts once more on ports the system picks.
TEST(ConnectPorts, APortTakenAsTheCoreStartsIsLeftToTheProgramThatTookIt) {
    if (test::under_wine()) GTEST_SKIP() << "Wine's table of listeners names no owners";
    EngineHarness h(never_listening());
    h.set_servers({h.server("a", "DE", false)});
    const std::uint16_t configured =
        h.state().with_lock([](state::StateInner& s) { return s.settings.socks_port; });
    test::PortTaker other("connect: core starting", 1, test::PortTaker::Way::alone, 0);
    auto result = h.connect({}, "a");

    // The second core never listens either. While it does not, a program of a busy machine
    // may take one of its ports as well, and a third start follow.
    EXPECT_EQ(result.error(), "core_timeout");
    EXPECT_EQ(h.record().status, "error");
    EXPECT_EQ(other.taken(), std::vector<std::uint16_t>{configured});
    EXPECT_FALSE(other.carried_anything());
    const auto lines = h.log_messages("[app] port ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              "[app] port " + std::to_string(configured) + " is held by another program");
    EXPECT_GE(other.starts().size(), 2u);
    EXPECT_NE(ports_given(h).first, configured);
    EXPECT_TRUE(nothing_left(h.state()));
}

// Another program listens at the HTTP port, where the system proxy would send the user's
// traffic, by the time the core answers at its SOCKS port (beside the core: the core lets its
// ports be shared): the core starts once more on ports the system picks.
TEST(ConnectPorts, AnHttpPortHeldByAnotherProgramIsLeftToIt) {
    if (test::under_wine()) GTEST_SKIP() << "Wine's table of listeners names no owners";
    // A core that answers every probe.
    EngineHarness h(fake_core(json::Value::object({{"socks_204", true}})));
    h.set_servers({h.server("a", "DE", false)});
    const std::uint16_t configured =
        h.state().with_lock([](state::StateInner& s) { return s.settings.http_port; });
    test::PortTaker other("connect: core starting", 1, test::PortTaker::Way::beside, 1);
    auto result = h.connect({}, "a");

    EXPECT_TRUE(result.ok()) << result.error() << "\n" << h.log_text();
    EXPECT_EQ(h.record().status, "on");
    EXPECT_EQ(other.taken(), std::vector<std::uint16_t>{configured});
    // A later start may lose a port of its own on a busy machine; the first loss is this one.
    auto lines = h.log_messages("[app] port ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              "[app] port " + std::to_string(configured) + " is held by another program");
    EXPECT_NE(ports_given(h).second, configured);
    EXPECT_FALSE(other.carried_anything());
}

// A port of the core taken at each of its starts, by a program that holds it alone (the core
// cannot bind it and exits, saying so) or beside the core: every start after a loss is made on
// ports picked anew, up to three starts in all; then the attempt fails as a core that exited.
TEST(ConnectPorts, ACoreThatLosesAPortStartsAgainOnNewPortsUpToThreeTimes) {
    using Way = test::PortTaker::Way;
    struct Case {
        std::string name;
        Way way;
        std::size_t index;  // 0 SOCKS, 1 HTTP, 2 metrics
        int takes;
        bool connected;
    };
    const Case cases[] = {
        {"the SOCKS port, at the first start", Way::alone, 0, 1, true},
        {"the metrics port, at two starts", Way::alone, 2, 2, true},
        {"the HTTP port, at every start", Way::alone, 1, 3, false},
        {"the SOCKS port shared, at two starts", Way::beside, 0, 2, true},
        {"the HTTP port shared, at every start", Way::beside, 1, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wine lets no second socket listen at a port, nor names the listeners' owners.
        if (c.way == Way::beside && test::under_wine()) continue;
        EngineHarness h(fake_core(json::Value::object({{"socks_204", true}})));
        h.set_servers({h.server("a", "DE", false)});
        test::PortTaker other("connect: core starting", c.takes, c.way, c.index);
        auto result = h.connect({}, "a");

        const auto taken = other.taken();
        ASSERT_EQ(taken.size(), static_cast<std::size_t>(c.takes)) << h.log_text();
        // Each loss logged once: a port held alone is found either way, by the core's words
        // once it has exited or as held by another program while it is still exiting.
        const Lines lost = h.log_messages("[app] port ");
        EXPECT_TRUE(other.lost_in_order(h.log_messages(), "[app] ", "the core"));
        Lines again;
        for (int start = 2; start <= std::min(c.takes + 1, 3); ++start)
            again.push_back("[app] the core starts again on new ports (start " +
                            std::to_string(start) + " of 3)");
        if (c.connected) {
            // A start beyond those taken from may lose a port of its own on a busy machine.
            EXPECT_TRUE(result.ok()) << result.error() << "\n" << h.log_text();
            EXPECT_EQ(h.record().status, "on");
            const auto [socks, http] = ports_given(h);
            for (const std::uint16_t port : {socks, http, metrics_given(h)})
                EXPECT_EQ(std::count(taken.begin(), taken.end(), port), 0) << port;
            Lines restarts = h.log_messages("[app] the core starts again");
            restarts.resize(std::min(restarts.size(), again.size()));
            EXPECT_EQ(restarts, again);
        } else {
            EXPECT_EQ(lost.size(), 3u) << h.log_text();
            EXPECT_EQ(h.log_messages("[app] the core starts again"), again);
            EXPECT_EQ(result.error(), "core_exited");
            EXPECT_EQ(h.record(), (Published{"error", "a", "core_exited", false}));
            EXPECT_EQ(attempts(h), Lines{"a"});
            EXPECT_EQ(other.starts().size(), 3u);
            EXPECT_TRUE(nothing_left(h.state()));
        }
        EXPECT_FALSE(other.carried_anything());
    }
}

// A core whose output nobody reads tells nothing of a port it could not bind: one that exits
// while another program answers at its port has lost none that it knows of.
TEST(ConnectPorts, ACoreWhoseOutputNobodyReadsLosesNoPortByExiting) {
    if (test::under_wine()) GTEST_SKIP() << "Wine's table of listeners names no owners";
    test::Sandbox box;
    auto options = core::core_process_options(test::fake_core_dir(
        box, {{"read_stdin", false}, {"listen", false}, {"exit", 23}, {"exit_after_ms", 50}}));
    options.stdin_mode = platform::StdioMode::null;
    auto process = platform::Process::spawn(options);
    ASSERT_TRUE(process) << process.error();
    core::CoreChild core(std::move(process).value());
    const test::Socks5Server other;
    const std::uint16_t ports[] = {other.port()};
    auto log = std::make_shared<store::LogBuffer>();

    const auto start = test::run_coroutine(engine::wait_for_core_start(
        core, ports, ports, std::chrono::steady_clock::now() + 4s, {}, log, {"", "the core"}));
    EXPECT_EQ(start.wait, engine::CoreWait::exited);
    EXPECT_EQ(start.lost_port, 0);
    EXPECT_TRUE(log->lines().empty());
}

TEST(ConnectFallback, ACoreThatFailsEndsTheSequenceAtOnce) {
    struct Case {
        json::Value script;
        std::string error;
        // A port of it held by another program all the while (0 SOCKS, 2 metrics), which
        // the core never came to bind: not what it failed for, so no reason to start it again.
        std::optional<std::size_t> held;
    };
    const std::string unreadable =
        "main: failed to read config files: [stdin:] > "
        "infra/conf: unknown config id: socksx\n";
    const Case cases[] = {
        // A configuration it cannot read, in the core's words.
        {json::Value::object({{"listen", false}, {"exit", 23}, {"stdout", unreadable}}),
         "core_exited", 2},
        // The same a moment after its start, while the other program answers at the SOCKS
        // port: the wait meets that program there, then sees the core's output end.
        {json::Value::object(
             {{"listen", false}, {"exit", 23}, {"exit_after_ms", 50}, {"stdout", unreadable}}),
         "core_exited", 0},
        {json::Value::object({{"listen", false}}), "core_timeout", 2},
        // Its port takes no connection and refuses none: each connect waits only for what
        // is left of the wait, which ends on time.
        {json::Value::object({{"jammed", true}}), "core_timeout", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::to_compact(c.script));
        EngineHarness h(fake_core(c.script));
        h.set_servers({h.server("a", "DE", false), h.server("b", "DE", false)});
        test::PortTaker other("connect: core starting", c.held ? 1 : 0, test::PortTaker::Way::alone,
                              c.held.value_or(0));
        EXPECT_EQ(h.connect({}, std::nullopt, "DE").error(), c.error);
        EXPECT_EQ(other.starts().size(), 1u);
        EXPECT_TRUE(h.log_messages("[app] the core starts again").empty()) << h.log_text();
        EXPECT_TRUE(h.log_messages("[app] port ").empty()) << h.log_text();
        EXPECT_EQ(attempts(h), Lines{"a"});
        EXPECT_EQ(h.record(), (Published{"error", "a", c.error, false}));
        EXPECT_TRUE(nothing_left(h.state()));
        // Only an unreachable server counts against its health.
        h.state().with_lock([](state::StateInner& s) { EXPECT_TRUE(s.probe_history.empty()); });
    }
}

TEST(ConnectFallback, ASubscriptionGoneMidWayStillGivesBackTheProxyOfTheConnectionBefore) {
    EngineHarness h(unreachable());
    h.set_servers({h.server("a", "DE", false), h.server("b", "DE", false)});
    const test::ProxyValues user = {
        {"ProxyEnable", platform::reg_dword(1)},
        {"ProxyServer", platform::reg_string("corp.example:3128")},
        {"ProxyOverride", std::nullopt},
        {"AutoConfigURL", std::nullopt},
    };
    h.set_user_proxy(user);
    // The connection before this one took the proxy over; its port is closed by now.
    auto backup = net::read_system_proxy();
    ASSERT_TRUE(backup.ok()) << backup.error();
    const std::uint16_t old_port = core::pick_free_port();
    ASSERT_TRUE(net::enable_system_proxy(old_port).ok());
    h.state().with_lock([&](state::StateInner& s) {
        s.settings.proxy_backup = std::move(*backup);
        s.proxy_port = old_port;
    });
    // The subscription is removed while the first attempt runs.
    h.recorder().on_publish = [&](const Published& p) {
        if (p.status == "connecting")
            h.state().with_lock([](state::StateInner& s) { s.subscription.reset(); });
    };

    EXPECT_FALSE(h.connect({}, std::nullopt, "DE").ok());
    EXPECT_EQ(attempts(h), Lines{"a"});
    EXPECT_EQ(h.record().status, "error");
    EXPECT_EQ(h.proxy_now(), user);
    EXPECT_TRUE(nothing_left(h.state()));
    EXPECT_EQ(h.log_messages("[app] system proxy: "),
              Lines{"[app] system proxy: previous proxy restored"});
}

TEST(ConnectGeneration, ADisconnectDuringTheSocksWaitEndsTheAttemptQuietly) {
    EngineHarness h(never_listening());
    h.set_servers({h.server("a", "DE", false)});
    auto app = h.app();
    auto done = h.io().spawn([app] {
        return engine::connect_with_fallback(app, {}, std::nullopt, std::nullopt, false);
    });
    ASSERT_TRUE(test::wait_for([&] { return pending_pid(*app).has_value(); }));
    const auto pid = *pending_pid(*app);

    engine::stop_connection(*app);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());  // superseded: nothing to report
    EXPECT_TRUE(test::wait_for([&] { return !test::process_alive(pid); }));
    EXPECT_EQ(h.record(), (Published{"off", std::nullopt, std::nullopt, false}));
    EXPECT_TRUE(nothing_left(*app));
    EXPECT_EQ(h.recorder().statuses(), (Lines{"connecting", "off"}));
    EXPECT_TRUE(h.recorder().notices().empty());
    EXPECT_EQ(h.log_messages("[app] "),
              (Lines{"[app] connecting to remark a (vless)", "[app] disconnected"}));
}

TEST(ConnectGeneration, ASecondConnectEndsTheFirstAttemptsCore) {
    EngineHarness h(never_listening());
    h.set_servers({h.server("a", "DE", false), h.server("b", "DE", false)});
    auto app = h.app();
    auto first = h.io().spawn(
        [app] { return engine::connect_with_fallback(app, {}, "a", std::nullopt, false); });
    ASSERT_TRUE(test::wait_for([&] { return pending_pid(*app).has_value(); }));
    const auto first_pid = *pending_pid(*app);

    auto second = h.io().spawn(
        [app] { return engine::connect_with_fallback(app, {}, "b", std::nullopt, false); });
    ASSERT_TRUE(test::wait_for([&] {
        auto pid = pending_pid(*app);
        return pid && *pid != first_pid;
    }));
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(first.get().ok());
    EXPECT_FALSE(test::process_alive(first_pid));  // ended by the second claim, not waited for
    EXPECT_EQ(h.record(), (Published{"connecting", "b", std::nullopt, false}));

    const auto second_pid = *pending_pid(*app);
    engine::stop_connection(*app);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(second.get().ok());
    EXPECT_TRUE(test::wait_for([&] { return !test::process_alive(second_pid); }));
    EXPECT_TRUE(nothing_left(*app));
    EXPECT_TRUE(h.log_messages("[app] remark").empty()) << h.log_text();  // no "failed"
}

TEST(ToggleConnection, ConnectsFromAnErrorAndDisconnectsWhileConnecting) {
    EngineHarness h(never_listening());
    h.set_servers({h.server("a", "DE", false)});
    auto app = h.app();
    app->with_lock([](state::StateInner& s) {
        s.status = state::Status::Error;
        s.error = "server_unreachable";
    });
    auto connecting = h.io().spawn([app] { return engine::toggle_connection(app); });
    ASSERT_TRUE(test::wait_for([&] { return pending_pid(*app).has_value(); }));
    h.io().run([app] { return engine::toggle_connection(app); });
    ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(h.record(), (Published{"off", std::nullopt, std::nullopt, false}));
    EXPECT_EQ(h.recorder().statuses(), (Lines{"connecting", "off"}));
    EXPECT_TRUE(nothing_left(*app));
}

TEST(FailoverLoop, AStaleRequestIsDroppedAndAFailedReconnectTellsTheUser) {
    EngineHarness h(unreachable());
    h.set_servers(
        {h.server("a", "DE", false), h.server("b", "DE", false), h.server("n", "NL", false)});
    h.settings([](store::Settings& s) { s.lang = "en"; });
    auto app = h.app();
    const auto generation = app->with_lock([](state::StateInner& s) { return ++s.generation; });
    auto loop = h.io().spawn([app, rx = h.take_failover_receiver()]() mutable {
        return engine::failover_loop(app, std::move(rx));
    });

    app->failover_tx.send({generation - 1, "b"});  // about a connection already gone
    app->failover_tx.send({generation, "a"});
    ASSERT_TRUE(test::wait_for([&] { return !h.recorder().notices().empty(); }));
    auto notices = h.recorder().notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(std::get<state::notice::Disconnected>(notices[0]).reason,
              "Servers are not responding.");
    EXPECT_EQ(attempts(h), (Lines{"b", "n"}));
    EXPECT_EQ(h.log_messages("[app] no working server left in this country, trying other "
                             "countries")
                  .size(),
              1u);
    EXPECT_EQ(h.record(), (Published{"error", "n", "server_unreachable", false}));
}

TEST(ConnectFallback, AnAttemptThatFailsByAnExceptionEndsLikeAFailedOne) {
    EngineHarness h(never_listening());
    h.set_servers({h.server("a", "DE", false)});
    std::atomic<bool> thrown = false;
    h.recorder().on_publish = [&](const Published& p) {
        if (p.status == "connecting" && !thrown.exchange(true))
            throw std::runtime_error("the page went away");
    };
    EXPECT_EQ(h.connect({}, "a").error(), "job failed: the page went away");
    EXPECT_EQ(h.record(), (Published{"error", "a", "job failed: the page went away", false}));
    EXPECT_TRUE(nothing_left(h.state()));
}

// The failover loop over a connection that a commit left on server "a" (fake core: every
// other server is dark).
struct Failover {
    explicit Failover(EngineHarness& h)
        : h(h),
          app(h.app()),
          loop(h.io().spawn([app = app, rx = h.take_failover_receiver()]() mutable {
              return engine::failover_loop(app, std::move(rx));
          })) {}

    // A connection on "a" of a new generation, whose watchdog finds it silent.
    void request() {
        auto generation = test::commit_connection(h.state(), "a");
        app->failover_tx.send({generation, "a"});
    }
    bool notified(std::size_t n) {
        return test::wait_for([&] { return h.recorder().notices().size() >= n; });
    }

    EngineHarness& h;
    std::shared_ptr<state::AppState> app;
    std::future<void> loop;
};

TEST(FailoverLoop, AServerAloneInItsGroupFailsOverToOtherCountriesOrEndsItsConnection) {
    struct Case {
        std::string name;
        std::vector<std::string> others;  // NL servers; "a" is the only DE one
        Lines tried;
        std::optional<std::string> last;  // the server in the record at the end
    };
    const Case cases[] = {
        {"other countries", {"n1", "n2"}, {"n1", "n2"}, "n2"},
        {"no other server", {}, {}, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h(unreachable());
        std::vector<store::Server> servers{h.server("a", "DE", false)};
        for (const auto& id : c.others) servers.push_back(h.server(id, "NL", false));
        h.set_servers(servers);
        h.settings([](store::Settings& s) { s.lang = "en"; });
        Failover failover(h);
        failover.request();
        ASSERT_TRUE(failover.notified(1));
        EXPECT_EQ(std::get<state::notice::Disconnected>(h.recorder().notices()[0]).reason,
                  "Servers are not responding.");
        EXPECT_EQ(attempts(h), c.tried);
        EXPECT_EQ(h.log_messages("[app] no working server left in this country").size(),
                  c.others.empty() ? 0u : 1u);
        // Never left "on" with the silent server and nothing watching it.
        EXPECT_EQ(h.record(), (Published{"error", c.last, "server_unreachable", false}));
        EXPECT_TRUE(nothing_left(h.state()));
    }
}

TEST(FailoverLoop, ARequestThatFailsByAnExceptionIsLoggedAndTheLoopGoesOn) {
    EngineHarness h(unreachable());
    h.set_servers({h.server("a", "DE", false), h.server("b", "DE", false)});
    std::atomic<bool> thrown = false;
    h.recorder().on_publish = [&](const Published& p) {
        if (p.status == "error" && !thrown.exchange(true)) throw std::runtime_error("no page");
    };
    Failover failover(h);
    failover.request();
    ASSERT_TRUE(test::wait_for([&] { return !h.log_messages("[app] failover: ").empty(); }));
    EXPECT_EQ(h.log_messages("[app] failover: "), Lines{"[app] failover: job failed: no page"});
    EXPECT_EQ(h.record().status, "error");

    failover.request();  // the next silent server is still handled
    ASSERT_TRUE(failover.notified(1));
    EXPECT_EQ(attempts(h), (Lines{"b", "b"}));
    EXPECT_EQ(h.record(), (Published{"error", "b", "server_unreachable", false}));
}

// A tunnel of this run, as a connect leaves it, over the stand-in service.
void put_tunnel(EngineHarness& h, bool kill_switch) {
    auto session = svc::start_service_blocking({17808, kill_switch, {}, {}}, std::nullopt).session;
    ASSERT_TRUE(session.ok()) << session.error();
    h.state().with_lock([&](state::StateInner& s) {
        s.generation = 5;
        s.status = state::Status::On;
        s.server_id = "a";
        s.since = 1000;
    });
    test::set_tunnel(h.state(), state::TunnelOwned{std::move(*session)});
}

const std::string kBlockLine =
    "[app] kill switch: internet blocked until Ombrel connects again or is disconnected";

TEST(Disconnect, AStopTheServiceDidNotCarryOutNeverReportsAnOpenInternet) {
    using Answer = test::FakeService::Answer;
    struct Case {
        std::string name;
        Answer stop;
        bool kill_switch;
        Published after;
        Lines log;
    };
    const Answer refused{R"({"error":"tun_failed","ok":false})"
                         "\n"};
    const Published blocked{"error", std::nullopt, "killswitch_active", true};
    const Published off{"off", std::nullopt, std::nullopt, false};
    const Case cases[] = {
        {"refused with the kill switch on",
         refused,
         true,
         blocked,
         {"[app] disconnected", kBlockLine}},
        {"no answer in time with the kill switch on",
         Answer{.bytes = "", .hang = true},
         true,
         blocked,
         {"[app] disconnected", kBlockLine}},
        // Without a kill switch the service lifts its tunnel when the connection closes.
        {"refused with the kill switch off",
         refused,
         false,
         off,
         {"[app] disconnected", "[app] tunnel closed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h(unreachable());
        std::atomic<bool> stop_works = false;
        // The block that the service keeps while its stops fail, as the status reports it.
        std::atomic<bool> block = c.kill_switch;
        auto& service = h.fake_service([&](const std::string& line, int) {
            if (line.find("\"stop\"") != std::string::npos) {
                if (!stop_works) return c.stop;
                block = false;
            }
            return Answer{std::string(R"({"kill_switch":)") + (block ? "true" : "false") +
                          R"(,"ok":true,"running":false,"socks_port":0})"
                          "\n"};
        });
        put_tunnel(h, c.kill_switch);
        // Short limits for the stop that is never answered, set once the tunnel stands: a
        // start on a busy machine may take longer.
        h.service_limits(300ms, 300ms);

        engine::stop_connection(h.state());
        EXPECT_EQ(h.record(), c.after);
        EXPECT_EQ(h.recorder().published(), std::vector<Published>{c.after});
        EXPECT_EQ(h.log_messages("[app] "), c.log);
        EXPECT_TRUE(nothing_left(h.state()));

        // What the service holds after a stop it did not carry out is not known: the next
        // disconnect asks, and stops what the service says is there: the block it still holds
        // with the kill switch, nothing without.
        EXPECT_EQ(test::tunnel_held(h.state()), "unknown");
        stop_works = true;
        engine::stop_connection(h.state());
        EXPECT_EQ(h.record(), off);
        auto stops = 0;
        for (const auto& e : service.events()) stops += e.find(R"("cmd":"stop")") != std::string::npos;
        EXPECT_EQ(stops, c.kill_switch ? 2 : 1);
        EXPECT_FALSE(block);
        EXPECT_EQ(test::tunnel_held(h.state()), "nothing");
    }
}

// "off" tells the user that the system is theirs again: a publication while our proxy is
// still in force or the tunnel still up (the traffic monitor's, a pass's) shows the
// connection, not "off".
TEST(Disconnect, OffIsShownOnlyOnceTheProxyAndTheTunnelAreGivenBack) {
    EngineHarness h(unreachable());
    h.fake_service([&](const std::string& line, int) {
        if (line.find("\"stop\"") != std::string::npos) state::publish_state(h.state());
        return test::FakeService::Answer{R"({"ok":true})"
                                         "\n"};
    });
    put_tunnel(h, false);
    test::FakeProxyPlatform proxy;
    proxy.values["ProxyEnable"] = platform::reg_dword(1);
    proxy.values["ProxyServer"] = platform::reg_string("127.0.0.1:17809");
    h.state().with_lock([](state::StateInner& s) {
        s.proxy_port = 17809;
        s.settings.proxy_backup = store::ProxyBackup{};
    });
    proxy.on_step = [&](const std::string& step) {
        if (step == "notify") state::publish_state(h.state());
    };

    engine::stop_connection(h.state(), proxy);
    EXPECT_EQ(proxy.values["ProxyEnable"], platform::reg_dword(0));
    EXPECT_EQ(h.recorder().statuses(), (Lines{"on", "on", "off"}));
    EXPECT_EQ(h.record(), (Published{"off", std::nullopt, std::nullopt, false}));
}

TEST(Disconnect, WithNothingRunningItOnlyAsksTheServiceAndStillSavesAndPublishes) {
    EngineHarness h(unreachable());
    auto& service = h.fake_service([](const std::string&, int) {
        return test::FakeService::Answer{
            R"({"kill_switch":false,"ok":true,"running":false,"socks_port":0})"
            "\n"};
    });
    engine::stop_connection(h.state());
    ASSERT_TRUE(service.wait_for_event("end 1"));  // noted on the stand-in's own thread
    EXPECT_EQ(service.events(), (Lines{"accept 1", R"(line 1 {"cmd":"status"})", "end 1"}));
    EXPECT_TRUE(h.log_messages().empty());
    EXPECT_EQ(h.recorder().statuses(), Lines{"off"});
    EXPECT_TRUE(h.saved_settings().has_value());
}

// A kept block goes to the service as the end of its owner's connection alone; it is shown
// only while the service says its kill switch is armed (a service restarted meanwhile holds
// none), and its line is logged once.
TEST(TunnelTeardown, AKeptBlockIsLoggedOnceAndStaysWhileTheServiceHoldsIt) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "the service holds the block" : "the service lost it");
        EngineHarness h(unreachable());
        auto& service = h.fake_service([held](const std::string& line, int) {
            if (line.find("\"status\"") == std::string::npos)
                return test::FakeService::Answer{R"({"ok":true})"
                                                 "\n"};
            return test::FakeService::Answer{std::string(R"({"kill_switch":)") +
                                             (held ? "true" : "false") +
                                             R"(,"ok":true,"running":false,"socks_port":0})"
                                             "\n"};
        });
        put_tunnel(h, true);
        EXPECT_EQ(engine::tunnel_teardown(h.state(), true, test::generation_of(h.state()))
                      .block_may_remain,
                  held);
        EXPECT_EQ(engine::tunnel_teardown(h.state(), true, test::generation_of(h.state()))
                      .block_may_remain,
                  held);
        EXPECT_EQ(h.log_messages(), held ? Lines{kBlockLine} : Lines{});
        ASSERT_TRUE(service.wait_for_event("end 1"));  // the kept connection, closed
        for (const auto& event : service.events())
            EXPECT_EQ(event.find("\"stop\""), std::string::npos) << event;
        EXPECT_EQ(test::tunnel_held(h.state()), held ? "block" : "nothing");
    }
}

TEST(TunnelTeardown, AKillSwitchOverATunnelThatHasDiedIsStillLifted) {
    EngineHarness h(unreachable());
    auto& service = h.fake_service([](const std::string& line, int) {
        if (line.find("\"status\"") != std::string::npos)
            return test::FakeService::Answer{
                R"({"kill_switch":true,"ok":true,"running":false,"socks_port":17808})"
                "\n"};
        return test::FakeService::Answer{R"({"ok":true})"
                                         "\n"};
    });
    engine::stop_connection(h.state());
    ASSERT_TRUE(service.wait_for_event("end 2"));
    ASSERT_TRUE(service.wait_for_event("end 1"));
    // The service may see the first connection end after the second has come: only the
    // exchanges' order is the client's.
    Lines exchanges;
    for (const auto& event : service.events())
        if (!event.starts_with("end ")) exchanges.push_back(event);
    EXPECT_EQ(exchanges, (Lines{"accept 1", R"(line 1 {"cmd":"status"})", "accept 2",
                                R"(line 2 {"cmd":"stop"})"}));
    EXPECT_EQ(h.log_messages(), Lines{"[app] tunnel closed"});
    EXPECT_EQ(h.record(), (Published{"off", std::nullopt, std::nullopt, false}));
}

// A backup that the start could not judge (the system proxy was unreadable then) goes back
// only over our own proxy, never over one the user has set since.
TEST(Disconnect, ABackupTheStartCouldNotJudgeGoesBackOnlyOverOurProxy) {
    const test::ProxyValues older = {
        {"ProxyEnable", platform::reg_dword(1)},
        {"ProxyServer", platform::reg_string("old.corp.example:3128")},
        {"ProxyOverride", std::nullopt},
        {"AutoConfigURL", std::nullopt},
    };
    struct Case {
        std::string name;
        bool ours_in_force;  // else the user's newer proxy is
    };
    for (const Case& c : {Case{"the user's newer proxy", false}, Case{"ours left behind", true}}) {
        SCOPED_TRACE(c.name);
        EngineHarness h(unreachable());
        h.set_user_proxy(older);
        auto backup = net::read_system_proxy();
        ASSERT_TRUE(backup.ok()) << backup.error();
        const auto http_port =
            h.state().with_lock([](state::StateInner& s) { return s.settings.http_port; });
        test::ProxyValues now = {
            {"ProxyEnable", platform::reg_dword(1)},
            {"ProxyServer",
             platform::reg_string(c.ours_in_force ? "127.0.0.1:" + std::to_string(http_port)
                                                  : "new.home.example:8080")},
            {"ProxyOverride", std::nullopt},
            {"AutoConfigURL", std::nullopt},
        };
        h.set_user_proxy(now);
        h.state().with_lock([&](state::StateInner& s) {
            s.settings.proxy_backup = std::move(*backup);
            s.proxy_backup_unjudged = true;
        });

        engine::stop_connection(h.state());
        EXPECT_EQ(h.proxy_now(), c.ours_in_force ? older : now);
        EXPECT_TRUE(nothing_left(h.state()));
        EXPECT_FALSE(h.saved_settings()->proxy_backup);
    }
}

}  // namespace
}  // namespace ombrel
