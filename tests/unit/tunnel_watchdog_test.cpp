// The tunnel watchdog over a connection set up as a commit leaves it, on short intervals.
// The core's SOCKS port is a loopback SOCKS server that relays to a loopback connectivity
// check (a working tunnel) or a port where nothing listens (a dark server); the direct
// endpoints are loopback ports.
#include "engine/tunnel_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "state/state.h"
#include "core/core_process.h"
#include "net/probes.h"
#include "engine/persist.h"
#include "store/settings_file.h"
#include "support/async.h"
#include "support/connected_state.h"
#include "support/loopback_http.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"
#include "support/fake_service.h"
#include "support/socks5_server.h"
#include "svc/service_client.h"

namespace ombrel::engine {
namespace {

using namespace state;
using namespace store;

using namespace std::chrono_literals;
using platform::reg_dword;
using platform::reg_string;

// Every round in which both the tunnel and the direct check fail logs this line, so the
// internet-down test can expect it to be each "[app] " line it sees.
const std::string kWaiting = "[app] the tunnel is silent, but so is the internet — waiting";

// Each test starts from the connected state that commit() sets up, with one subscription server.
// Its remark "Berlin" and protocol "vless" are what the "Berlin (vless) stopped responding" lines
// name. The direct check is pointed at a reachable loopback port.
class TunnelWatchdog : public test::ConnectedState {
  protected:
    void SetUp() override {
        // commit() runs before the subscription is written, so the server below is the one the
        // watched connection uses.
        commit();
        Server server;
        server.id = "aaaaaaaaaaaa";
        server.remark = "Berlin";
        server.name = "Berlin";
        server.country = "DE";
        server.protocol = "vless";
        server.outbound = json::CompactValue(json::Value::object());
        Subscription sub;
        sub.servers = {server};
        app_.state().with_lock([&](StateInner& s) { s.subscription = sub; });
        // Defaults to a reachable internet; only the internet-down test calls internet_up(false)
        // again.
        internet_up(true);
    }
    // old_ holds the addresses from before the first internet_up, so the process-wide setting is
    // put back for the next test.
    void TearDown() override { net::set_outside_addresses(old_); }

    // The direct endpoints: a listening port last, or only ports and names that fail.
    void internet_up(bool up) {
        // Starts from the current addresses, so only the connectivity check and the direct
        // endpoints change.
        auto where = net::outside_addresses();
        where.connectivity_check = check_.url("/generate_204");
        where.direct_endpoints = {"no port", "localhost:" + std::to_string(dead_port_),
                                  "127.0.0.1:" + std::to_string(dead_port_)};
        // The listening port goes last, so a passing direct check has first gone past a name
        // without a port and the dead port, both by name and by address.
        if (up) where.direct_endpoints.push_back("127.0.0.1:" + std::to_string(direct_.port()));
        // set_outside_addresses hands back the addresses it replaced.
        auto previous = net::set_outside_addresses(where);
        // Only the first call saves them. A second call would return this fixture's own setting,
        // which must not overwrite old_.
        if (!set_) old_ = previous, set_ = true;
    }

    // The future is ready once tunnel_watchdog returns. The false is the TUN-mode argument that
    // the TUN test passes as true. The options are the same short intervals every test here uses.
    std::future<void> start_watchdog(std::uint16_t socks_port) {
        return io_.spawn([this, socks_port] {
            return engine::tunnel_watchdog(app_.created.state, generation_, socks_port, false,
                                           {30ms, 2s, 2s, 1s, &proxy_, {}, {}});
        });
    }

    // Keeps only "[app] " messages, so the comparisons ignore log lines from other sources.
    std::vector<std::string> app_log() {
        std::vector<std::string> out;
        for (auto& m : test::log_messages(app_.state()))
            if (m.starts_with("[app] ")) out.push_back(m);
        return out;
    }

    // Every other check fails: a single failed probe that the second probe makes good.
    std::atomic<int> checks_{0};
    // Answers alternate 503, 204, 503, 204, starting at checks_ = 0. Each round therefore sees a
    // failed probe followed by a good one, and one failure alone must not count as a dead tunnel.
    test::LoopbackHttpServer check_{[this](const test::ReceivedRequest&) {
        return test::ScriptedResponse{.status = checks_++ % 2 ? 204u : 503u};
    }};
    // Accepts and drops each connection at once. The connection succeeding is all a direct
    // endpoint here has to show.
    test::LoopbackServer direct_{
        [](boost::asio::ip::tcp::socket) -> boost::asio::awaitable<void> { co_return; }};
    // A loopback port with nothing listening. It is the SOCKS port of a dark server and the
    // failing direct endpoint.
    std::uint16_t dead_port_ = test::unused_loopback_port();
    net::OutsideAddresses old_;
    bool set_ = false;
    // Members are destroyed in reverse order, so the watchdog's threads stop before the servers
    // and ports it reaches go away.
    test::IoThreads io_;  // last: stopped first
};

// A working tunnel with half its probes failing stays quiet. Once the SOCKS server is gone, the
// watchdog hands the server to the failover loop and returns.
TEST_F(TunnelWatchdog, AServerThatGoesDarkGoesToTheFailoverLoop) {
    auto tunnel = std::make_unique<test::Socks5Server>();
    auto watchdog = start_watchdog(tunnel->port());
    // Two wake-ups, each a failed probe made good by the second.
    ASSERT_TRUE(test::wait_for([&] { return checks_ >= 4; }));
    EXPECT_TRUE(app_log().empty());
    EXPECT_FALSE(app_.created.failover_rx.try_receive());

    // Destroying the SOCKS server makes the core's port dark, so the next rounds fail in full.
    tunnel.reset();
    ASSERT_EQ(watchdog.wait_for(10s), std::future_status::ready);
    auto request = app_.created.failover_rx.try_receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->generation, generation_);
    EXPECT_EQ(request->server_id, "aaaaaaaaaaaa");
    EXPECT_EQ(app_log(), (std::vector<std::string>{"[app] Berlin (vless) stopped responding"}));
    app_.state().with_lock([&](StateInner& s) {
        // The dead server's history holds one empty entry, the failed probe.
        EXPECT_EQ(s.probe_history["aaaaaaaaaaaa"], engine::ProbeQueue{std::nullopt});
        // The failover loop owns the reconnect; the connection is left as it is.
        EXPECT_EQ(s.status, Status::On);
        EXPECT_EQ(s.generation, generation_);
    });
    // Nothing is published; the state is left for the failover loop to change.
    EXPECT_EQ(app_.hooks->publications(), 0);
}

// With auto_failover off, the watchdog takes the connection down itself. Both languages are run to
// check the reason text of the Disconnected notice.
TEST_F(TunnelWatchdog, WithoutFailoverTheConnectionIsGivenUp) {
    struct Case {
        const char* lang;
        const char* reason;
    } cases[] = {{"en", "The server stopped responding."}, {"ru", "Сервер перестал отвечать."}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        // Each case gets its own core name, "core0" then "core1", so the second case does not
        // reuse the first core.
        connect_through_fake_core(json::Value::object(), "core" + std::to_string(n++));
        ASSERT_FALSE(HasFatalFailure());
        const auto pid = core_pid_;
        app_.state().with_lock([&](StateInner& s) {
            s.settings.auto_failover = false;
            s.settings.lang = c.lang;
            s.settings.proxy_backup = ProxyBackup{1, "10.0.0.5:3128", {}, {}, {}};
            s.proxy_port = 17809;
            s.exit = ExitInfo{"203.0.113.9", "DE", "Berlin", 52.5, 13.4};
            s.proxy_taken = "off";
        });
        // The system proxy as the app's own proxy on port 17809 would leave it.
        proxy_.values = {{"ProxyEnable", reg_dword(1)},
                         {"ProxyServer", reg_string("127.0.0.1:17809")}};
        // The log, publications and notices carry over between cases, so only what this case adds
        // is compared.
        const auto logged = app_log().size();
        const int published = app_.hooks->publications();
        const auto notified = app_.hooks->notices().size();

        // The dark port fails every probe, while the direct check succeeds, so the server is
        // blamed.
        auto watchdog = start_watchdog(dead_port_);
        ASSERT_EQ(watchdog.wait_for(10s), std::future_status::ready);
        app_.state().with_lock([&](StateInner& s) {
            // Giving up moves the generation one past the watched one and leaves Error
            // "server_unreachable" without a block. The server id stays, but every claim of the
            // connection is cleared.
            EXPECT_EQ(s.generation, generation_ + 1);
            EXPECT_EQ(s.status, Status::Error);
            EXPECT_EQ(s.error, "server_unreachable");
            EXPECT_FALSE(shows_block(s));
            EXPECT_EQ(s.server_id, "aaaaaaaaaaaa");
            EXPECT_FALSE(s.since || s.exit || s.proxy_taken);
            EXPECT_FALSE(s.core_child || s.proxy_port || s.settings.proxy_backup);
        });
        EXPECT_FALSE(test::process_alive(pid));
        EXPECT_EQ(platform::reg_text(proxy_.values["ProxyServer"]), "10.0.0.5:3128");
        auto log = app_log();
        // Drops the lines logged by earlier cases.
        log.erase(log.begin(), log.begin() + static_cast<long>(logged));
        EXPECT_EQ(log, (std::vector<std::string>{"[app] Berlin (vless) stopped responding",
                                                 "[app] system proxy: previous proxy restored"}));
        EXPECT_TRUE(std::filesystem::exists(settings_path(box_.path())));
        // The backup is gone from the saved settings file as well, not only from memory.
        EXPECT_EQ(load_settings(box_.path()).proxy_backup, std::nullopt);
        EXPECT_EQ(app_.hooks->publications(), published + 1);
        auto notices = app_.hooks->notices();
        ASSERT_EQ(notices.size(), notified + 1);
        auto* notice = std::get_if<notice::Disconnected>(&notices.back());
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->reason, c.reason);
        // No failover request is sent when failover is off.
        EXPECT_FALSE(app_.created.failover_rx.try_receive());
    }
}

// With the direct endpoints failing too, a dark tunnel is blamed on the internet, not on the
// server.
TEST_F(TunnelWatchdog, WithTheInternetDownAsWellItOnlyWaits) {
    internet_up(false);
    auto watchdog = start_watchdog(dead_port_);
    ASSERT_TRUE(test::wait_for([&] { return app_log().size() >= 2; }));
    app_.state().with_lock([](StateInner& s) {
        // The watchdog never gives up here. Moving the generation and setting Off ends the
        // connection it watches, and it returns.
        ++s.generation;
        s.status = Status::Off;
    });
    ASSERT_EQ(watchdog.wait_for(10s), std::future_status::ready);
    for (const auto& line : app_log()) EXPECT_EQ(line, kWaiting);
    EXPECT_FALSE(app_.created.failover_rx.try_receive());
    // No probe failure was charged to the server.
    EXPECT_TRUE(app_.state().with_lock([](StateInner& s) { return s.probe_history.empty(); }));
    EXPECT_EQ(app_.hooks->publications(), 0);
}

// In TUN mode the probes through the core's SOCKS port say nothing of the tunnel: the service
// is asked whether its sing-box still runs. A tunnel that died under a server that still
// answers is made again on that server, once for each death; only when that fails, when the
// connection was itself made so and died before it ran well, or when the server is silent
// too, does the failover come.
TEST_F(TunnelWatchdog, InTunModeATunnelThatNoLongerRunsIsMadeAgainOnItsServerOnce) {
    // The fake service answers a "status" line with running taken from the atomic, and every other
    // line with ok.
    test::TrustedServicePipe trusted;
    std::atomic<bool> running = true;
    test::FakeService service([&](const std::string& line, int) {
        std::string reply = R"({"ok":true})";
        if (line.find("\"status\"") != std::string::npos)
            reply = std::string(R"({"kill_switch":true,"ok":true,"running":)") +
                    (running ? "true" : "false") + R"(,"socks_port":17808})";
        return test::FakeService::Answer{reply + "\n"};
    });
    enum class Made { again, failed, not_asked };
    enum class Restarted { no, and_ran_well, just_now };  // the connection was itself made again
    struct Case {
        const char* name;
        bool server_answers;
        Restarted restarted;
        Made made;
        std::vector<std::string> log;
        bool failover;
    };
    const Case cases[] = {
        {"made again", true, Restarted::no, Made::again, {}, false},
        {"made again, but the attempt failed", true, Restarted::no, Made::failed, {}, true},
        {"the second death, after it ran well", true, Restarted::and_ran_well, Made::again, {},
         false},
        {"the second death, right after it was made again", true, Restarted::just_now,
         Made::not_asked, {"[app] the service's tunnel is not running"}, true},
        {"the server silent as well", false, Restarted::no, Made::not_asked,
         {"[app] Berlin (vless) stopped responding"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        commit();
        // The just_now case begins with sing-box already dead, so the first round finds it gone.
        running = c.restarted != Restarted::just_now;
        // A real session through the fake service, held as TunnelOwned so the watchdog has a
        // service tunnel to ask about.
        auto session = svc::start_service_blocking({17808, true, {}, {}}, std::nullopt).session;
        ASSERT_TRUE(session.ok()) << session.error();
        test::set_tunnel(app_.state(), TunnelOwned{std::move(*session)});
        app_.state().with_lock([&](StateInner& s) {
            // A nonzero restarted_connection equal to the watched generation marks this connection
            // as itself made again.
            s.restarted_connection = c.restarted == Restarted::no ? 0 : generation_;
            s.probe_history.clear();
        });
        const auto logged = app_log().size();
        std::vector<std::pair<std::uint64_t, std::string>> asked;
        // The generation a failed connect_again claims. The failover request must then carry it,
        // not generation_.
        const std::uint64_t failed_attempt = generation_ + 1;
        WatchdogOptions options{30ms, 2s, 2s, 1s, &proxy_, {}, {}};
        // Records each call. Made::again reports success with nullopt; otherwise the state is left
        // as a failed attempt leaves it, and a Failed error for failed_attempt is returned.
        options.connect_again = [&](std::shared_ptr<AppState> app, std::uint64_t generation,
                                    std::string server, std::string)
            -> boost::asio::awaitable<std::optional<ConnectError>> {
            asked.emplace_back(generation, server);
            if (c.made == Made::again) co_return std::nullopt;
            // As a failed attempt leaves it: its claim, "connecting".
            app->with_lock([&](StateInner& s) {
                s.generation = failed_attempt;
                s.status = Status::Connecting;
            });
            co_return ConnectError{ConnectError::Kind::Failed, server, "tun:no_traffic",
                                   failed_attempt};
        };
        const int checks_before = checks_;
        test::Socks5Server tunnel;
        const std::uint16_t port = c.server_answers ? tunnel.port() : dead_port_;
        auto watchdog = io_.spawn([this, port, options] {
            return engine::tunnel_watchdog(app_.created.state, generation_, port, true, options);
        });
        // Made again just now: its tunnel is gone at its first round.
        if (c.server_answers && c.restarted != Restarted::just_now) {
            // Several rounds pass with the tunnel running, and none of them may request a
            // failover.
            ASSERT_TRUE(test::wait_for([&] { return checks_ >= checks_before + 5; }));
            EXPECT_FALSE(app_.created.failover_rx.try_receive());
        }

        // The next status reply says not running, while the SOCKS probes may still pass.
        running = false;  // sing-box has died; the core may still carry the probes
        ASSERT_EQ(watchdog.wait_for(10s), std::future_status::ready);
        auto log = app_log();
        log.erase(log.begin(), log.begin() + static_cast<long>(logged));
        EXPECT_EQ(log, c.log);
        if (c.made == Made::not_asked)
            EXPECT_TRUE(asked.empty());
        else
            EXPECT_EQ(asked, (std::vector<std::pair<std::uint64_t, std::string>>{
                                 {generation_, kServerId}}));
        auto request = app_.created.failover_rx.try_receive();
        ASSERT_EQ(request.has_value(), c.failover);
        if (request) {
            EXPECT_EQ(request->server_id, kServerId);
            // After a failed remake, the failover follows the failed attempt's generation.
            EXPECT_EQ(request->generation, c.made == Made::failed ? failed_attempt : generation_);
        }
        // Only a silent server is to blame.
        EXPECT_EQ(app_.state().with_lock([](StateInner& s) { return s.probe_history.empty(); }),
                  c.server_answers);
        // Lets the session go, so the next case starts with no tunnel held.
        test::set_tunnel(app_.state(), NothingHeld{});
    }
}

// An internet check that throws costs only one round. The first call throws, the log records the
// failure, and the next round blames the dark server and requests a failover.
TEST_F(TunnelWatchdog, ARoundThatFailsIsLoggedAndTheWatchGoesOn) {
    std::atomic<int> direct_checks = 0;
    WatchdogOptions options{30ms, 2s, 2s, 1s, &proxy_, {}, {}};
    options.internet_check = [&](std::chrono::milliseconds) -> boost::asio::awaitable<bool> {
        if (direct_checks++ == 0)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no thread for the lookup");
        co_return true;
    };
    auto watchdog = io_.spawn([this, options] {
        return engine::tunnel_watchdog(app_.created.state, generation_, dead_port_, false,
                                       options);
    });
    ASSERT_EQ(watchdog.wait_for(20s), std::future_status::ready);
    // Exactly two checks run: the one that threw and the one that cleared the internet.
    EXPECT_EQ(direct_checks, 2);
    auto log = app_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].starts_with("[app] tunnel watchdog: job failed: no thread for the lookup"))
        << log[0];
    EXPECT_EQ(log[1], "[app] Berlin (vless) stopped responding");
    EXPECT_TRUE(app_.created.failover_rx.try_receive());
}

}  // namespace
}  // namespace ombrel::engine
