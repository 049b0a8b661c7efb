// Connecting, disconnecting and failing over end to end: the real core (Debian's v2ray
// through the shim) with a loopback VLESS server, the registry's Linux stand-in, and for TUN
// mode the real service program with the fake sing-box in a network namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>

#include <future>
#include <thread>

#include "core/core_output.h"
#include "engine/disconnect.h"
#include "engine/tunnel_lane.h"
#include "engine/fallback.h"
#include "engine/health.h"
#include "net/system_proxy.h"
#include "ombrel/platform/registry.h"
#include "state/state.h"
#include "support/engine_harness.h"
#include "support/port_taker.h"
#include "support/service_sandbox.h"
#include "svc/service_client.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using platform::reg_dword;
using platform::reg_string;
using test::EngineHarness;
using test::ProxyValues;
using test::Published;
using Lines = std::vector<std::string>;

const ProxyValues kUserProxy = {
    {"ProxyEnable", reg_dword(1)},
    {"ProxyServer", reg_string("corp.example:3128")},
    {"ProxyOverride", reg_string("<local>;*.corp")},
    {"AutoConfigURL", reg_string("http://wpad.corp/wpad.dat")},
};

const store::ProxyBackup kUserBackup{
    1, "corp.example:3128", "<local>;*.corp", "http://wpad.corp/wpad.dat", {}};

core::CorePorts running_ports(state::AppState& app) {
    return app.with_lock([](state::StateInner& s) {
        return s.core_child ? s.core_child->ports : core::CorePorts{};
    });
}

std::uint32_t running_pid(state::AppState& app) {
    return app.with_lock(
        [](state::StateInner& s) { return s.core_child ? s.core_child->pid() : 0u; });
}

bool nothing_left(state::AppState& app) {
    return app.with_lock([](state::StateInner& s) {
        return !s.pending_core && !s.core_child && !s.proxy_port && !s.tunnel.session() &&
               !s.settings.proxy_backup;
    });
}

// The statuses published up to the commit: the tasks started after it (the exit lookup,
// the monitor) publish "on" again whenever they have news.
Lines statuses_to_on(const EngineHarness& h) {
    Lines all = h.recorder().statuses();
    auto on = std::find(all.begin(), all.end(), "on");
    if (on != all.end()) all.erase(on + 1, all.end());
    return all;
}

// The service's status, without the name it gives the tunnel of the latest start.
std::string status_of_service() {
    auto status = svc::service_status();
    if (!status) return status.error();
    status->erase(std::string(kTunnelMember));
    return json::to_compact(*status);
}

std::string service_status_text(bool kill_switch, bool running, std::uint16_t port) {
    return json::to_compact(json::Value::object(
        {{"kill_switch", kill_switch}, {"ok", true}, {"running", running}, {"socks_port", port}}));
}

// Whether the core lost a port at its start, and only ports the system had picked for it: not
// one of those configured.
bool lost_only_a_picked_port(const EngineHarness& h, const store::Settings& configured) {
    if (h.log_messages("[app] the core starts again").empty()) return false;
    for (const std::uint16_t port : {configured.socks_port, configured.http_port}) {
        if (!h.log_messages("[app] port " + std::to_string(port) + " ").empty()) return false;
    }
    return true;
}

TEST(EngineProxyMode, ConnectTakesTheProxyOverAndDisconnectGivesTheUsersBack) {
    // The metrics port is one the system picks, and another client's core on this machine (a
    // test run beside this one) may have been handed the same port by the time ours binds it.
    // The client then starts its core again on new ports, as it should, which the lost-port
    // tests check; this test, of the ports as configured, then tries once more.
    for (int round = 1;; ++round) {
        EngineHarness h;
        h.set_user_proxy(kUserProxy);
        h.set_servers({h.server("a", "DE", true)});
        auto app = h.app();
        const auto configured = app->with_lock([](state::StateInner& s) { return s.settings; });

        ASSERT_TRUE(h.connect().ok()) << h.log_text();
        if (round == 1 && lost_only_a_picked_port(h, configured)) {
            engine::stop_connection(*app);
            continue;
        }
        const auto ports = running_ports(*app);
        const auto pid = running_pid(*app);
        EXPECT_EQ(ports.socks_port, configured.socks_port);  // free, so used as configured
        EXPECT_EQ(ports.http_port, configured.http_port);
        EXPECT_EQ(h.record(), (Published{"on", "a", std::nullopt, false}));
        EXPECT_EQ(statuses_to_on(h), (Lines{"connecting", "on"}));
        app->with_lock([](state::StateInner& s) {
            ASSERT_TRUE(s.since);
            EXPECT_EQ(*s.since % 1000, 0);
        });

        // Our proxy in the registry; the user's in the saved settings, with the last server.
        const std::string ours = "127.0.0.1:" + std::to_string(ports.http_port);
        EXPECT_EQ(h.proxy_now(), (ProxyValues{{"ProxyEnable", reg_dword(1)},
                                              {"ProxyServer", reg_string(ours)},
                                              {"ProxyOverride", reg_string(net::kProxyBypassList)},
                                              {"AutoConfigURL", std::nullopt}}));
        auto saved = h.saved_settings();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->proxy_backup, kUserBackup);
        EXPECT_EQ(saved->last_server, "a");
        // The exit address, looked up through the new connection.
        EXPECT_TRUE(test::wait_for([&] {
            return app->with_lock(
                [](state::StateInner& s) { return s.exit && s.exit->ip == "198.51.100.7"; });
        }));

        engine::stop_connection(*app);
        EXPECT_EQ(h.proxy_now(), kUserProxy);  // byte for byte
        EXPECT_EQ(h.saved_settings()->proxy_backup, std::nullopt);
        EXPECT_EQ(h.record(), (Published{"off", std::nullopt, std::nullopt, false}));
        EXPECT_TRUE(nothing_left(*app));
        EXPECT_FALSE(test::process_alive(pid));

        const std::string socks = std::to_string(ports.socks_port);
        const std::string http = std::to_string(ports.http_port);
        EXPECT_EQ(h.log_messages("[app] "),
                  (Lines{"[app] connecting to remark a (vless)",
                         "[app] system proxy set to 127.0.0.1:" + http,
                         "[app] connected (socks 127.0.0.1:" + socks + ", http 127.0.0.1:" + http + ")",
                         "[app] disconnected", "[app] system proxy: previous proxy restored"}));
        EXPECT_EQ(h.log_text().find(EngineHarness::kSecretLink), std::string::npos);
        break;
    }
}

// A backup left by an earlier run that the start could not judge (the proxy was unreadable
// then) is judged at the take-over: the proxy the user has set since is what comes back.
// Another program takes the HTTP port in the moment before the real core binds it: the core
// says so in its own words and exits, and the attempt starts it again on new ports and
// connects, the server counting as working.
TEST(EngineProxyMode, ACoreThatLostAPortToAnotherProgramStartsAgainAndConnects) {
    EngineHarness h;
    h.set_servers({h.server("a", "DE", true)});
    test::PortTaker other("connect: core starting", 1, test::PortTaker::Way::alone, 1);

    ASSERT_TRUE(h.connect().ok()) << h.log_text();
    ASSERT_EQ(other.taken().size(), 1u);
    const std::uint16_t taken = other.taken().front();
    const auto ports = running_ports(h.state());
    for (const std::uint16_t port : {ports.socks_port, ports.http_port, ports.metrics_port})
        EXPECT_NE(port, taken);
    EXPECT_EQ(h.record(), (Published{"on", "a", std::nullopt, false}));
    // The core's words name the port...
    const auto said = h.log_messages("[core] ");
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& line) {
        return core::unbound_port_in(line) == taken;
    })) << h.log_text();
    // ... and the loss is logged once, by them or, while the core was still exiting, as a port
    // another program holds.
    const std::string lost = "[app] port " + std::to_string(taken);
    EXPECT_EQ(h.log_messages(lost + " was taken before the core could bind it").size() +
                  h.log_messages(lost + " is held by another program").size(),
              1u)
        << h.log_text();
    EXPECT_EQ(h.log_messages("[app] the core starts again on new ports (start 2 of 3)").size(), 1u);
    engine::stop_connection(h.state());
    EXPECT_TRUE(nothing_left(h.state()));
}

TEST(EngineProxyMode, ABackupTheStartCouldNotJudgeGivesWayToTheUsersNewerProxy) {
    EngineHarness h;
    h.set_user_proxy(kUserProxy);
    h.set_servers({h.server("a", "DE", true)});
    h.state().with_lock([](state::StateInner& s) {
        s.settings.proxy_backup = store::ProxyBackup{1, "old.example:8080", std::nullopt, std::nullopt, {}};
        s.proxy_backup_unjudged = true;
    });
    ASSERT_TRUE(h.connect().ok()) << h.log_text();
    EXPECT_EQ(h.saved_settings()->proxy_backup, kUserBackup);
    engine::stop_connection(h.state());
    EXPECT_EQ(h.proxy_now(), kUserProxy);
}

// A proxy of ours that an earlier connection left in force (its core gone) is not the user's:
// the take-over saves nothing, and the hand-back switches it off instead of writing back a
// port that nobody serves, now and at every later disconnect.
TEST(EngineProxyMode, AProxyOfOursLeftBehindIsNeverSavedAsTheUsers) {
    EngineHarness h;
    h.set_servers({h.server("a", "DE", true)});
    const auto port = h.state().with_lock([](state::StateInner& s) { return s.settings.http_port; });
    h.set_user_proxy({{"ProxyEnable", reg_dword(1)},
                      {"ProxyServer", reg_string("127.0.0.1:" + std::to_string(port))},
                      {"ProxyOverride", reg_string(net::kProxyBypassList)},
                      {"AutoConfigURL", std::nullopt}});
    ASSERT_TRUE(h.connect().ok()) << h.log_text();
    EXPECT_EQ(h.saved_settings()->proxy_backup, std::nullopt);
    engine::stop_connection(h.state());
    EXPECT_EQ(h.proxy_now(), (ProxyValues{{"ProxyEnable", reg_dword(0)},
                                          {"ProxyServer", std::nullopt},
                                          {"ProxyOverride", std::nullopt},
                                          {"AutoConfigURL", std::nullopt}}));
    EXPECT_EQ(h.log_messages("[app] system proxy: "),
              (Lines{"[app] system proxy: a proxy of ours left behind is not saved as the user's",
                     "[app] system proxy: nothing saved to restore, system proxy switched off"}));
}

// A disconnect while the service starts the tunnel: the attempt, superseded once the tunnel
// is up, closes its connection and leaves the tunnel to the disconnect, whose stop comes
// after the start in the tunnel lane, so that "off" is what the service does. When the
// service does not stop it and the kill switch is on, the record shows the block.
TEST(EngineTunSuperseded, ATunnelStartedForAnEndedConnectionIsStoppedOrShown) {
    using Answer = test::FakeService::Answer;
    struct Case {
        std::string name;
        bool stop_works;
        Published after;
    };
    const Case cases[] = {
        {"stopped", true, {"off", std::nullopt, std::nullopt, false}},
        {"not stopped", false, {"error", std::nullopt, "killswitch_active", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.set_servers({h.server("a", "DE", true)});
        h.settings([](store::Settings& s) {
            s.mode = "tun";
            s.kill_switch = true;
        });
        auto app = h.app();
        std::future<void> disconnect;
        auto& service = h.fake_service([&](const std::string& line, int) {
            if (line.find("\"start\"") != std::string::npos) {
                // The user disconnects while the service starts the tunnel.
                auto ticket = engine::begin_disconnect(*app);
                disconnect = std::async(std::launch::async, [app, t = std::move(ticket)]() mutable {
                    engine::finish_disconnect(*app, std::move(t));
                });
                return Answer{R"({"ok":true})" "\n"};
            }
            if (line.find("\"stop\"") != std::string::npos && !c.stop_works)
                return Answer{R"({"error":"tun_failed","ok":false})" "\n"};
            return Answer{R"({"ok":true})" "\n"};
        });

        EXPECT_TRUE(h.connect({}, "a").ok()) << h.log_text();  // superseded
        ASSERT_TRUE(test::wait_for([&] { return disconnect.valid(); }));
        ASSERT_EQ(disconnect.wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(service.wait_for_event("end 1")) << h.log_text();  // the attempt's own
        ASSERT_TRUE(service.wait_for_event("end 2")) << h.log_text();
        // The service may see a connection end after the next has come: only the exchanges'
        // order is the client's.
        Lines exchanges;
        for (const auto& event : service.events())
            if (!event.starts_with("end ")) exchanges.push_back(event);
        ASSERT_EQ(exchanges.size(), 4u);
        EXPECT_TRUE(exchanges[1].starts_with(R"(line 1 {"cmd":"start")")) << exchanges[1];
        // The block's stop names the tunnel the overtaken start made, so that it could never
        // end a later start's.
        auto start = json::parse(exchanges[1].substr(exchanges[1].find('{')));
        ASSERT_TRUE(start);
        EXPECT_EQ(exchanges[3], "line 2 " + json::to_compact(stop_request(
                                                tunnel_member(*start).value_or("?"))));
        EXPECT_EQ(h.record(), c.after);
        EXPECT_TRUE(nothing_left(*app));
        EXPECT_EQ(test::tunnel_held(*app), c.stop_works ? "nothing" : "unknown");
    }
}

TEST(EngineFallback, TwoDeadServersThenALiveOneConnectInHealthOrder) {
    EngineHarness h;
    h.set_servers(
        {h.server("live", "DE", true), h.server("b", "DE", false), h.server("c", "DE", false)});
    // Answered before, so ahead of the server never probed.
    h.state().with_lock([](state::StateInner& s) {
        engine::record_probe(s.probe_history, "c", 40);
        engine::record_probe(s.probe_history, "b", 90);
    });

    ASSERT_TRUE(h.connect({}, std::nullopt, "DE").ok()) << h.log_text();
    EXPECT_EQ(h.record(), (Published{"on", "live", std::nullopt, false}));
    EXPECT_EQ(statuses_to_on(h), (Lines{"connecting", "connecting", "connecting", "on"}));
    auto lines = h.log_messages("[app] ");
    ASSERT_GE(lines.size(), 7u) << h.log_text();
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 7),
              (Lines{"[app] connecting to remark c (vless)",
                     "[app] remark c (vless) failed: server_unreachable",
                     "[app] trying the next server in the same group",
                     "[app] connecting to remark b (vless)",
                     "[app] remark b (vless) failed: server_unreachable",
                     "[app] trying the next server in the same group",
                     "[app] connecting to remark live (vless)"}));
    h.state().with_lock([](state::StateInner& s) {
        EXPECT_EQ(s.probe_history["c"], (state::ProbeQueue{40, std::nullopt}));
        EXPECT_EQ(s.probe_history["b"], (state::ProbeQueue{90, std::nullopt}));
    });
    engine::stop_connection(h.state());
}

TEST(EngineFallback, GivingUpRestoresEverythingTheConnectionHad) {
    EngineHarness h;
    h.set_user_proxy(kUserProxy);
    h.set_servers({h.server("a", "DE", true), h.server("b", "DE", true), h.server("c", "DE", true),
                   h.server("d", "DE", true)});
    ASSERT_TRUE(h.connect().ok()) << h.log_text();
    const auto pid = running_pid(h.state());
    // Every server falls silent.
    h.set_servers({h.server("a", "DE", false), h.server("b", "DE", false),
                   h.server("c", "DE", false), h.server("d", "DE", false)});

    // The last server first, then the rest of its country: three attempts, then the end.
    EXPECT_EQ(h.connect().error(), "server_unreachable");
    EXPECT_EQ(h.record(), (Published{"error", "c", "server_unreachable", false}));
    EXPECT_EQ(h.recorder().statuses().back(), "error");
    EXPECT_EQ(h.log_messages("[app] connecting to ").size(), 4u);
    EXPECT_EQ(h.proxy_now(), kUserProxy);
    EXPECT_EQ(h.saved_settings()->proxy_backup, std::nullopt);
    EXPECT_TRUE(nothing_left(h.state()));
    EXPECT_FALSE(test::process_alive(pid));
    EXPECT_EQ(h.log_messages("[app] system proxy: "),
              Lines{"[app] system proxy: previous proxy restored"});
}

TEST(EngineFailover, ASilentServerIsReplacedWithinItsCountryAndTheUserTold) {
    EngineHarness h;
    h.set_servers(
        {h.server("a", "DE", true), h.server("n", "NL", true), h.server("b", "DE", true)});
    auto app = h.app();
    ASSERT_TRUE(h.connect({}, "a").ok()) << h.log_text();
    const auto generation = app->with_lock([](state::StateInner& s) { return s.generation; });
    auto loop = h.io().spawn([app, rx = h.take_failover_receiver()]() mutable {
        return engine::failover_loop(app, std::move(rx));
    });

    app->failover_tx.send({generation, "a"});
    ASSERT_TRUE(test::wait_for([&] { return !h.recorder().notices().empty(); }));
    auto notices = h.recorder().notices();
    ASSERT_EQ(notices.size(), 1u);
    const auto& failover = std::get<state::notice::Failover>(notices[0]);
    EXPECT_EQ(failover.from, "Name a");
    EXPECT_EQ(failover.to, "Name b");
    EXPECT_EQ(h.record(), (Published{"on", "b", std::nullopt, false}));
    engine::stop_connection(*app);
}

TEST(EngineGeneration, ConnectsInARowOrAtOnceLeaveExactlyOneCore) {
    EngineHarness h;
    h.set_servers({h.server("a", "DE", true), h.server("b", "DE", true)});
    auto app = h.app();
    const auto before = test::child_process_count();

    ASSERT_TRUE(h.connect({}, "a").ok()) << h.log_text();
    const auto first = running_pid(*app);
    ASSERT_TRUE(h.connect({}, "b").ok()) << h.log_text();
    EXPECT_FALSE(test::process_alive(first));
    EXPECT_EQ(test::child_process_count(), before + 1);

    auto one = h.io().spawn(
        [app] { return engine::connect_with_fallback(app, {}, "a", std::nullopt, false); });
    auto two = h.io().spawn(
        [app] { return engine::connect_with_fallback(app, {}, "b", std::nullopt, false); });
    ASSERT_EQ(one.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(two.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(one.get().ok());
    EXPECT_TRUE(two.get().ok());
    EXPECT_EQ(h.record().status, "on");
    EXPECT_TRUE(test::wait_for([&] { return test::child_process_count() == before + 1; }));

    engine::stop_connection(*app);
    EXPECT_TRUE(test::wait_for([&] { return test::child_process_count() == before; }));
}

// TUN mode against the service program itself.
class EngineTun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!h.real_service()) GTEST_SKIP() << "the tunnel needs root and unshare";
        h.set_user_proxy(kUserProxy);
        h.set_servers({h.server("a", "DE", true), h.server("b", "DE", true)});
        h.settings([](store::Settings& s) { s.mode = "tun"; });
    }
    std::uint16_t socks() { return running_ports(h.state()).socks_port; }

    EngineHarness h;
};

TEST_F(EngineTun, TheTunnelStartsOnAKeptConnectionAndGoesWithTheDisconnect) {
    ASSERT_TRUE(h.connect({}, "a").ok()) << h.log_text();
    const auto port = socks();
    EXPECT_EQ(status_of_service(), service_status_text(false, true, port));
    EXPECT_EQ(h.log_messages("[app] TUN mode on "), Lines{"[app] TUN mode on (kill switch off)"});
    EXPECT_EQ(h.check_requests(), 2u);     // the server, then the tunnel
    EXPECT_EQ(h.proxy_now(), kUserProxy);  // the system proxy is left alone

    // The same parameters again: "start" on the kept connection, no new probe of the tunnel.
    ASSERT_TRUE(h.connect({}, "b").ok()) << h.log_text();
    EXPECT_EQ(socks(), port);
    EXPECT_EQ(h.log_messages("[app] TUN mode on ").size(), 1u);
    EXPECT_EQ(h.check_requests(), 3u);
    EXPECT_FALSE(h.service_sandbox().logged("app session ended; tunnel removed"));
    EXPECT_EQ(h.service_sandbox().runs().size(), 1u);
    // The start named the tunnel after the connection it is for, and the stop names it.
    auto named = svc::service_status();
    ASSERT_TRUE(named.ok()) << named.error();
    EXPECT_EQ(tunnel_member(*named), engine::tunnel_name(test::generation_of(h.state())));

    engine::stop_connection(h.state());
    EXPECT_EQ(status_of_service(), service_status_text(false, false, port));
    EXPECT_EQ(h.log_messages("[app] tunnel closed"), Lines{"[app] tunnel closed"});
    EXPECT_TRUE(h.service_sandbox().logged("tunnel stopped by the app"));
    EXPECT_TRUE(nothing_left(h.state()));
}

TEST_F(EngineTun, TheKillSwitchBlockStaysWhenKeptAndGoesWithTheDisconnect) {
    h.settings([](store::Settings& s) { s.kill_switch = true; });
    ASSERT_TRUE(h.connect({}, "a").ok()) << h.log_text();
    const auto port = socks();
    EXPECT_EQ(status_of_service(), service_status_text(true, true, port));
    EXPECT_EQ(h.log_messages("[app] TUN mode on "), Lines{"[app] TUN mode on (kill switch on)"});

    engine::tunnel_teardown(h.state(), true, test::generation_of(h.state()));
    EXPECT_TRUE(test::wait_for([&] {
        return h.service_sandbox().logged("app session ended; kill switch keeps traffic blocked");
    }));
    EXPECT_EQ(status_of_service(), service_status_text(true, true, port));
    EXPECT_EQ(h.log_messages("[app] kill switch: "),
              Lines{"[app] kill switch: internet blocked until Ombrel connects again or is "
                    "disconnected"});

    engine::stop_connection(h.state());
    EXPECT_EQ(status_of_service(), service_status_text(false, false, port));
    EXPECT_EQ(h.record(), (Published{"off", std::nullopt, std::nullopt, false}));
    EXPECT_EQ(h.log_messages("[app] tunnel closed").size(), 1u);
}

TEST_F(EngineTun, NoTrafficThroughTheTunnelTurnsItOffAndGivesUp) {
    h.answer_checks(1);  // the server answers; nothing passes once the tunnel is up
    EXPECT_EQ(h.connect({}, "a").error(), "tun:no_traffic");
    EXPECT_EQ(h.record(), (Published{"error", "a", "tun:no_traffic", false}));
    EXPECT_EQ(h.check_requests(), 3u);
    auto lines = h.log_messages("[app] ");
    EXPECT_EQ(Lines(lines.begin() + 1, lines.begin() + 5),
              (Lines{"[app] TUN mode on (kill switch off)",
                     "[app] no traffic through the tunnel; TUN mode turned off",
                     "[app] tunnel closed", "[app] remark a (vless) failed: tun:no_traffic"}))
        << h.log_text();
    EXPECT_NE(status_of_service().find(R"("running":false)"), std::string::npos);
    EXPECT_TRUE(nothing_left(h.state()));
}

TEST_F(EngineTun, SwitchingModesGivesBackWhatTheOtherModeTookOver) {
    h.settings([](store::Settings& s) { s.mode = "proxy"; });
    ASSERT_TRUE(h.connect({}, "a").ok()) << h.log_text();
    EXPECT_NE(h.proxy_now(), kUserProxy);

    h.settings([](store::Settings& s) { s.mode = "tun"; });
    ASSERT_TRUE(h.connect({}, "a").ok()) << h.log_text();
    EXPECT_EQ(h.proxy_now(), kUserProxy);
    EXPECT_EQ(h.log_messages("[app] system proxy: "),
              Lines{"[app] system proxy: previous proxy restored"});
    EXPECT_EQ(h.state().with_lock([](state::StateInner& s) { return s.proxy_port; }), std::nullopt);
    EXPECT_NE(status_of_service().find(R"("running":true)"), std::string::npos);

    // Back to proxy mode: the tunnel is stopped before the proxy is set.
    h.settings([](store::Settings& s) { s.mode = "proxy"; });
    ASSERT_TRUE(h.connect({}, "a").ok()) << h.log_text();
    EXPECT_NE(status_of_service().find(R"("running":false)"), std::string::npos);
    auto lines = h.log_messages("[app] ");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
              (Lines{"[app] tunnel closed",
                     "[app] system proxy set to 127.0.0.1:" +
                         std::to_string(running_ports(h.state()).http_port),
                     lines.back()}));
    EXPECT_TRUE(lines.back().starts_with("[app] connected ("));
    engine::stop_connection(h.state());
    EXPECT_EQ(h.proxy_now(), kUserProxy);
}

// A hundred connects and disconnects, in both modes, leave no core, no output thread and no
// connection to the service behind.
TEST_F(EngineTun, ManyCyclesLeaveNothingBehind) {
    auto cycle = [&](int i) {
        h.settings([&](store::Settings& s) { s.mode = i % 2 ? "proxy" : "tun"; });
        ASSERT_TRUE(h.connect({}, "a").ok()) << h.log_text();
        engine::stop_connection(h.state());
    };
    // After one cycle the lasting threads (the blocking pool, the HTTP driver) are up, and
    // once the counts hold still, what the cycle started has ended.
    cycle(0);
    auto settled = [](auto count) {
        auto n = count();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(100ms);
            if (count() == n) break;
            n = count();
        }
        return n;
    };
    const auto children = settled(test::child_process_count);
    const auto threads = settled(test::thread_count);
    const auto sockets = settled(test::open_socket_count);

    for (int i = 1; i <= 100; ++i) cycle(i);
    EXPECT_TRUE(test::wait_for([&] { return test::child_process_count() == children; }))
        << test::child_process_count() << " children, " << children << " before";
    EXPECT_TRUE(test::wait_for([&] { return test::thread_count() == threads; }))
        << test::thread_count() << " threads, " << threads << " before";
    // The HTTP client's idle handle may have been replaced meanwhile, with fewer sockets.
    EXPECT_TRUE(test::wait_for([&] { return test::open_socket_count() <= sockets; }))
        << test::open_socket_count() << " sockets, " << sockets << " before";
    EXPECT_EQ(h.proxy_now(), kUserProxy);
    EXPECT_NE(status_of_service().find(R"("running":false)"), std::string::npos);
}

}  // namespace
}  // namespace ombrel
