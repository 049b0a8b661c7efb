// Commands that cross. Each row holds its first command at a seam between its decision and
// its commit, sends the second, lets the first go on, waits until the client is at rest and
// looks at where it ended: status, server, subscription (and its file), system proxy, cores
// running, and, for the failover, the notices. The end is what the second command, the
// user's last word, asked for. The real core through the shim, a loopback VLESS server, the
// registry's stand-in, and a stand-in service for TUN mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/entry.h"
#include "app/startup_tasks.h"
#include "app/window_handlers.h"
#include "engine/disconnect.h"
#include "engine/fallback.h"
#include "engine/health.h"
#include "engine/persist.h"
#include "engine/subscription_refresh.h"
#include "engine/tunnel_check.h"
#include "engine/tunnel_lane.h"
#include "engine/tunnel_watchdog.h"
#include "ombrel/platform/registry.h"
#include "support/app_harness.h"
#include "support/app_state.h"
#include "support/engine_harness.h"
#include "support/fake_service.h"
#include "support/loopback_tls.h"
#include "support/seam_holder.h"
#include "support/service_stand_in.h"

// A row's options name only what the row changes; the rest keep their defaults, which GCC 12
// would report member by member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ombrel::crossing_test {
namespace {

using namespace std::chrono_literals;
using platform::reg_dword;
using platform::reg_string;
using test::ProxyValues;
using test::SentCall;

const ProxyValues kUserProxy = {
    {"ProxyEnable", reg_dword(1)},
    {"ProxyServer", reg_string("corp.example:3128")},
    {"ProxyOverride", reg_string("<local>;*.corp")},
    {"AutoConfigURL", reg_string("http://wpad.corp/wpad.dat")},
};

// Seams, as the client names them.
constexpr const char* kConnectDecided = "connect: decided";
constexpr const char* kNextAttempt = "connect: next attempt decided";
constexpr const char* kDisconnectDecided = "disconnect: decided";
constexpr const char* kDisconnectGivenBack = "disconnect: given back";
constexpr const char* kReconnectDecided = "settings: reconnect decided";
constexpr const char* kReclaimDecided = "reclaim: decided";
constexpr const char* kAddFetched = "add: fetched";
constexpr const char* kPassProbed = "pass: probed";
constexpr const char* kCheckAnswered = "start check: answered";
constexpr const char* kFailoverDecided = "failover: decided";
constexpr const char* kTunnelStartDecided = "connect: tunnel start decided";
constexpr const char* kStartConnected = "tunnel start: connected";
constexpr const char* kKillSwitchDecided = "settings: kill switch decided";
constexpr const char* kErrorEndDecided = "error end: decided";
constexpr const char* kCheckStatusRead = "tunnel check: answered";

// The provider's subscription "a" or "b": one complete configuration per server, each
// leading to the given outbound.
std::string provider_body(const std::vector<std::pair<std::string, json::Value>>& servers) {
    json::Value configs = json::Value::array();
    for (const auto& [remark, outbound] : servers) {
        json::Value tagged = outbound;
        tagged["tag"] = "proxy";
        configs.push_back(
            {{"remarks", remark},
             {"outbounds", json::Value::array({tagged, {{"protocol", "freedom"}, {"tag", "direct"}}})}});
    }
    return json::to_compact(configs);
}

// Where the client ended.
struct End {
    std::string status;
    std::optional<std::string> server;
    std::string subscription;  // "none", or the last part of the stored link ("a", "b")
    bool our_proxy = false;    // else the user's proxy, untouched
    int cores = 0;             // connection cores running
};

std::ostream& operator<<(std::ostream& out, const End& e) {
    return out << e.status << " " << e.server.value_or("-") << " sub " << e.subscription
               << (e.our_proxy ? " our proxy" : " user's proxy") << " cores " << e.cores;
}

bool operator==(const End& a, const End& b) {
    return a.status == b.status && a.server == b.server && a.subscription == b.subscription &&
           a.our_proxy == b.our_proxy && a.cores == b.cores;
}

// Proxy mode; TUN mode over a scripted service; the same with a kill-switch block that the
// previous run left (the service reports it running); TUN mode over the stand-in that keeps
// the tunnel's state.
enum class Mode { proxy, tun, tun_left_blocked, tun_stand_in };

// What a client of the service's rows is made with besides its mode.
struct ClientOptions {
    bool kill_switch = false;
    bool dark_server = false;  // a server "d" that answers nothing, beside "a" and "b"
    test::ServiceStandIn::Options service;
    bool failover_loop = false;
    // The service gets this long to answer a request, twice that for a start, where a row
    // waits for the client to give up on a frozen one; the tunnel check runs as the set-up
    // starts it, at a short period (tunnel_check: another, where a row runs it itself).
    std::optional<std::chrono::milliseconds> quick_service;
    std::optional<std::chrono::milliseconds> tunnel_check;
};

// One client over the engine's loopback world, its page calls sent through the dispatcher.
class Client {
  public:
    explicit Client(Mode mode, ClientOptions more = {}) {
        engine.set_user_proxy(kUserProxy);
        if (mode == Mode::tun_stand_in)
            stand_in = &engine.service_stand_in(more.service);
        else if (mode != Mode::proxy)
            engine.fake_service(service_script(mode == Mode::tun_left_blocked));
        if (more.quick_service) engine.service_limits(*more.quick_service, 2 * *more.quick_service);
        pki.emplace(test::TestPki::make(engine.sandbox()));
        provider.emplace(*pki, [this](const test::ReceivedRequest& request) {
            const bool b = request.target.ends_with("/b");
            return test::ScriptedResponse{
                .headers = {{"Content-Type", "application/json"}},
                .body = provider_body({{b ? "🇳🇱 Beta" : "🇩🇪 Alpha", outbound("x", true)}})};
        });
        const auto outside = net::outside_addresses();

        test::AppHarnessOptions options;
        options.core_dir = engine.core_dir();
        options.settings = engine.state().with_lock([](state::StateInner& s) { return s.settings; });
        options.settings.mode = mode == Mode::proxy ? "proxy" : "tun";
        options.settings.kill_switch = more.kill_switch;
        options.settings.lang = "en";
        options.failover_loop = more.failover_loop;
        if (more.quick_service) options.tunnel_check = more.tunnel_check.value_or(100ms);
        std::vector<store::Server> servers{engine.server("a", "DE", true),
                                           engine.server("b", "DE", true)};
        if (more.dark_server) servers.push_back(engine.server("d", "DE", false));
        options.subscription = subscription("a", std::move(servers));
        options.system_proxy = true;
        options.fetch.ca_pem = pki->ca_pem;
        std::filesystem::create_directories(engine.sandbox() / "client");
        harness.emplace(engine.sandbox() / "client", std::move(options));
        // The harness leads the outside addresses nowhere; the engine's answer.
        net::set_outside_addresses(outside);
        engine::persist_subscription(state());
        base_children = test::child_process_count();
    }

    state::AppState& state() { return harness->state(); }
    std::shared_ptr<SentCall> send(const std::string& name, json::Value args = json::Value::object()) {
        return harness->send(name, std::move(args));
    }
    test::Answer call(const std::string& name, json::Value args = json::Value::object()) {
        return harness->call(name, std::move(args), 60s);
    }
    // The client's log, for failure messages.
    std::string log_text() const {
        std::string text;
        for (const auto& line : harness->log_lines()) text += line + "\n";
        return text;
    }
    std::size_t logged(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& line : harness->log_lines()) n += line.find(part) != std::string::npos;
        return n;
    }
    std::string link(const char* which) const { return provider->url(std::string("/sub/") + which); }

    store::Subscription subscription(const std::string& which, std::vector<store::Server> servers) {
        store::Subscription sub;
        sub.url = link(which.c_str());
        sub.info.title = which;
        sub.servers = std::move(servers);
        return sub;
    }

    json::Value outbound(const std::string& id, bool live) {
        return engine.server(id, "DE", live).outbound.value();
    }

    End end() {
        End e;
        auto [status, server, link, port, core] = state().with_lock([](state::StateInner& s) {
            return std::tuple(std::string(state::status_text(s.status)), s.server_id,
                              s.subscription ? s.subscription->url : std::string(),
                              s.proxy_port, s.core_child.has_value());
        });
        e.status = status;
        e.server = status == "on" ? server : std::nullopt;
        e.subscription = link.empty() ? "none" : link.substr(link.rfind('/') + 1);
        const ProxyValues now = engine.proxy_now();
        e.our_proxy = now != kUserProxy;
        e.cores = static_cast<int>(test::child_process_count() - base_children);
        // The state's hold on a core and what runs agree; the file follows the state.
        EXPECT_EQ(core, e.cores == 1);
        EXPECT_EQ(port.has_value(), e.our_proxy);
        EXPECT_EQ(std::filesystem::exists(state().data_dir / "subscription.bin"),
                  e.subscription != "none");
        return e;
    }

    test::EngineHarness engine;  // first: its environment and loopback world outlive the client
    test::ServiceStandIn* stand_in = nullptr;  // the engine's, in Mode::tun_stand_in
    std::optional<test::TestPki> pki;
    std::optional<test::LoopbackTlsServer> provider;
    std::optional<test::AppHarness> harness;
    std::size_t base_children = 0;

  private:
    static test::FakeService::Script service_script(bool left_blocked) {
        return [left_blocked](const std::string& line, int) {
            if (line.find("\"status\"") == std::string::npos)
                return test::FakeService::Answer{R"({"ok":true,"version":"0.2.11"})"
                                                 "\n"};
            if (left_blocked)
                return test::FakeService::Answer{
                    R"({"kill_switch":true,"ok":true,"running":true,"socks_port":1})"
                    "\n"};
            return test::FakeService::Answer{
                R"({"kill_switch":false,"ok":true,"running":false,"socks_port":0})"
                "\n"};
        };
    }
};

// The refresh loop's update of the stored subscription.
boost::asio::awaitable<void> refresh(std::shared_ptr<state::AppState> app,
                                     subscription::FetchSettings fetch) {
    (void)co_await engine::update_subscription(std::move(app), std::move(fetch));
}

json::Value route_patch() {
    return {{"patch", {{"route_direct", json::Value::array({"example.org"})}}}};
}

json::Value server(const char* id) {
    return {{"serverId", id}, {"group", nullptr}};
}

struct Row {
    const char* name;
    Mode mode = Mode::proxy;
    bool on_before = true;  // connected to "a" first
    const char* seam;
    // The first command, held at the seam; none when it is not a page call.
    std::function<std::shared_ptr<SentCall>(Client&)> first;
    // The second; it may hold further seams of its own, and let the first go itself.
    using First = std::shared_ptr<SentCall>;
    std::function<void(Client&, test::SeamHolder&, const First&)> second;
    End end;
    // Further checks of the row, once the client is at rest.
    std::function<void(Client&)> also = {};
};

TEST(CrossingCommands, ThePageCallsEndWhereTheLastOneAsked) {
    const auto call = [](const char* name, json::Value args = json::Value::object()) {
        return [name, args](Client& c) { return c.send(name, args); };
    };
    const auto then = [](const char* name, json::Value args = json::Value::object(),
                         std::optional<std::string> answer = std::nullopt) {
        return [name, args, answer](Client& c, test::SeamHolder&, const Row::First&) {
            auto got = c.call(name, args);
            ASSERT_TRUE(got.answered) << name;
            if (answer) {
                EXPECT_EQ(got.ok ? std::string("ok") : got.error(), *answer) << name;
            }
        };
    };
    const End off_user{"off", std::nullopt, "a", false, 0};
    // Every server of the list now stored has its pings, and no other server has any.
    const auto measured_anew = [](Client& c) {
        auto [ids, history, pinging] = c.state().with_lock([](state::StateInner& s) {
            std::vector<std::string> servers, probed;
            for (const auto& server : s.subscription->servers) servers.push_back(server.id);
            for (const auto& [id, entry] : s.probe_history) probed.push_back(id);
            return std::tuple(servers, probed, s.pinging);
        });
        EXPECT_EQ(history, ids);
        EXPECT_FALSE(pinging);
    };

    const Row rows[] = {
        // The routes' reconnect was claimed after the disconnect began, and cleared its mark.
        {"a routes change on a live connection, then a disconnect", Mode::proxy, true,
         kReconnectDecided, call("set_settings", route_patch()), then("disconnect"), off_user},
        {"a mode change from TUN to proxy, then a disconnect", Mode::tun, true, kReconnectDecided,
         call("set_settings", {{"patch", {{"mode", "proxy"}}}}), then("disconnect"), off_user,
         [](Client& c) {
             EXPECT_FALSE(c.state().with_lock([](state::StateInner& s) { return s.tunnel.session() != nullptr; }));
         }},
        // The page sent them in order; the connect's claim must not come after the disconnect.
        {"from off, a connect, then a disconnect", Mode::proxy, false, kConnectDecided,
         call("connect", server("a")), then("disconnect"), off_user},
        {"from on, the subscription removed, then a connect", Mode::proxy, true,
         kDisconnectDecided, call("remove_subscription"),
         then("connect", server("a"), "no_server"), {"off", std::nullopt, "none", false, 0}},
        // Taking the proxy back after a disconnect began would point the system at a port
        // whose core is about to go, and the next connect would save it as the user's.
        {"a disconnect, then take the proxy back", Mode::proxy, true, kDisconnectDecided,
         call("disconnect"), then("reclaim_proxy", json::Value::object(), "not_connected"),
         off_user},
        // The disconnect has given the proxy back; its core still runs.
        {"take the proxy back, then a disconnect", Mode::proxy, true, kReclaimDecided,
         call("reclaim_proxy"),
         [](Client& c, test::SeamHolder& seams, const Row::First& reclaim) {
             seams.arm(kDisconnectGivenBack);
             auto disconnect = c.send("disconnect");
             ASSERT_TRUE(seams.wait_held(kDisconnectGivenBack));
             seams.release(kReclaimDecided);
             EXPECT_EQ(c.harness->answer(reclaim, 60s).error(), "not_connected");
             seams.release(kDisconnectGivenBack);
             EXPECT_TRUE(c.harness->answer(disconnect, 60s).ok);
         },
         off_user,
         [](Client& c) {
             // The next connect saves the user's proxy, not ours, and gives it back.
             const auto connected = c.call("connect", server("a"));
             ASSERT_TRUE(connected.ok) << connected.error() << "\n" << c.log_text();
             ASSERT_TRUE(c.call("disconnect").ok);
             EXPECT_EQ(c.engine.proxy_now(), kUserProxy);
         }},
        {"a subscription added, then removed", Mode::proxy, false, kAddFetched,
         [](Client& c) { return c.send("add_subscription", {{"url", c.link("b")}}); },
         then("remove_subscription"), {"off", std::nullopt, "none", false, 0}},
        {"subscription c added, then b", Mode::proxy, false, kAddFetched,
         [](Client& c) { return c.send("add_subscription", {{"url", c.link("c")}}); },
         [](Client& c, test::SeamHolder&, const Row::First&) {
             ASSERT_TRUE(c.call("add_subscription", {{"url", c.link("b")}}).ok);
         },
         {"off", std::nullopt, "b", false, 0}},
        // The new list gets its own pass; the old one's results go nowhere.
        {"the subscription replaced while its latency pass runs", Mode::proxy, false, kPassProbed,
         call("ping_servers"),
         [](Client& c, test::SeamHolder&, const Row::First&) {
             ASSERT_TRUE(c.call("add_subscription", {{"url", c.link("b")}}).ok);
         },
         {"off", std::nullopt, "b", false, 0}, measured_anew},
        // The refresh loop starts no pass of its own; the list it brings is measured all the same.
        {"the subscription refreshed while its latency pass runs", Mode::proxy, false, kPassProbed,
         call("ping_servers"),
         [](Client& c, test::SeamHolder&, const Row::First&) {
             c.harness->on_main([&] {
                 c.harness->app().spawn(refresh(c.harness->shared_app()->shared_state(),
                                                c.harness->app().fetch_settings()));
             });
             ASSERT_TRUE(test::wait_for([&] {
                 return c.state().with_lock([](state::StateInner& s) { return s.subscription->servers.size() == 1; });
             }));
         },
         {"off", std::nullopt, "a", false, 0}, measured_anew},
        {"the subscription removed while its latency pass runs", Mode::proxy, false, kPassProbed,
         call("ping_servers"), then("remove_subscription"), {"off", std::nullopt, "none", false, 0},
         [](Client& c) {
             auto snapshot = c.call("get_state").value;
             EXPECT_EQ(snapshot["pinging"], false);
             EXPECT_TRUE(snapshot["pings"].empty()) << snapshot["pings"];
         }},
        {"a routes change, then a connect to another server", Mode::proxy, true,
         kReconnectDecided, call("set_settings", route_patch()), then("connect", server("b"), "ok"),
         {"on", "b", "a", true, 1},
         [](Client& c) {
             EXPECT_EQ(c.state().with_lock([](state::StateInner& s) { return s.settings.route_direct; }),
                       std::vector<std::string>{"example.org"});
             EXPECT_EQ(c.logged("[app] connecting to remark b"), 1u) << c.log_text();
         }},
        // The tray's toggle decides as it is clicked: a connect after it stands.
        {"the tray's toggle, then a connect", Mode::proxy, true, kDisconnectDecided,
         [](Client& c) {
             c.harness->on_main([&] { app::on_tray_menu_event(c.harness->app(), "toggle"); });
             return std::shared_ptr<SentCall>();
         },
         then("connect", server("b"), "ok"), {"on", "b", "a", true, 1}},
        // The start's check of a kill switch left behind answers after the user connected.
        {"the start's kill-switch check, then a connect", Mode::tun_left_blocked, false,
         kCheckAnswered,
         [](Client& c) {
             c.harness->on_main(
                 [&] { c.harness->app().spawn(app::check_stale_kill_switch(c.harness->shared_app())); });
             return std::shared_ptr<SentCall>();
         },
         then("connect", server("a"), "ok"), {"on", "a", "a", false, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Client c(row.mode);
        if (row.on_before) {
            auto connected = c.call("connect", server("a"));
            ASSERT_TRUE(connected.ok) << connected.error() << "\n" << c.log_text();
        }
        test::SeamHolder seams;
        seams.arm(row.seam);
        auto first = row.first(c);
        ASSERT_TRUE(seams.wait_held(row.seam)) << c.log_text();
        row.second(c, seams, first);
        seams.release(row.seam);
        if (first) {
            EXPECT_TRUE(c.harness->answer(first, 60s).answered);
        }
        ASSERT_TRUE(c.harness->settle());
        EXPECT_EQ(c.end(), row.end) << c.log_text();
        if (row.also) row.also(c);
    }
}

// The failover carries the generation of the connection its watchdog gave up on: a command of
// the user's that comes while it runs stands, and no "switched to" notice names a server the
// user chose. The user's commands here are the engine's, as the page's would call them.
TEST(CrossingCommands, AFailoverGivesWayToTheUser) {
    struct Case {
        const char* name;
        const char* seam;
        std::function<void(test::EngineHarness&)> user;
        test::Published end;
        int cores;
    };
    const auto disconnect = [](test::EngineHarness& h) { engine::stop_connection(h.state()); };
    const test::Published off{"off", std::nullopt, std::nullopt, false};
    const Case cases[] = {
        {"a disconnect before its claim", kFailoverDecided, disconnect, off, 0},
        {"a connect to another server while its attempt runs", kConnectDecided,
         [](test::EngineHarness& h) { ASSERT_TRUE(h.connect({}, "b").ok()) << h.log_text(); },
         {"on", "b", std::nullopt, false}, 1},
        // The first candidate was dark; the next claim must not undo the disconnect.
        {"a disconnect between its attempts", kNextAttempt, disconnect, off, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::EngineHarness h;
        h.set_user_proxy(kUserProxy);
        h.set_servers({h.server("a", "DE", true), h.server("d", "DE", false),
                       h.server("b", "DE", true)});
        // The dark server looks the healthiest: the failover tries it first.
        h.state().with_lock([](state::StateInner& s) { engine::record_probe(s.probe_history, "d", 5); });
        ASSERT_TRUE(h.connect({}, "a").ok()) << h.log_text();
        const std::size_t base = test::child_process_count() - 1;
        auto app = h.app();
        const auto generation = app->with_lock([](state::StateInner& s) { return s.generation; });

        test::SeamHolder seams;
        seams.arm(c.seam);
        auto [requests, received] = make_unbounded_channel<state::FailoverRequest>();
        auto loop = h.io().spawn([app, rx = std::move(received)]() mutable {
            return engine::failover_loop(app, std::move(rx));
        });
        requests.send({generation, "a"});
        { auto closed = std::move(requests); }  // the loop ends after this request
        ASSERT_TRUE(seams.wait_held(c.seam)) << h.log_text();
        c.user(h);
        seams.release(c.seam);
        ASSERT_EQ(loop.wait_for(60s), std::future_status::ready);

        EXPECT_EQ(h.record(), c.end) << h.log_text();
        EXPECT_EQ(test::child_process_count() - base, static_cast<std::size_t>(c.cores));
        EXPECT_EQ(h.proxy_now() != kUserProxy, c.end.status == "on");
        EXPECT_TRUE(h.recorder().notices().empty());
    }
}

// How many requests of this command the stand-in has received.
std::size_t received(const test::ServiceStandIn& service, const std::string& command) {
    std::size_t n = 0;
    for (const auto& line : service.received())
        n += line.find("\"cmd\":\"" + command + "\"") != std::string::npos;
    return n;
}

// A watchdog of the connection now live, as its connect starts one, but waking every 50 ms;
// it ends once it has dealt with a tunnel gone, or with the connection.
std::future<void> watch(Client& c) {
    auto app = c.harness->shared_app()->shared_state();
    auto [generation, socks] = c.state().with_lock([](state::StateInner& s) {
        return std::pair(s.generation, s.core_child->ports.socks_port);
    });
    engine::WatchdogOptions options;
    options.interval = 50ms;
    return c.engine.io().spawn([app, generation, socks, options] {
        return engine::tunnel_watchdog(app, generation, socks, true, options);
    });
}

std::string status_of(Client& c) {
    return c.state().with_lock([](state::StateInner& s) { return std::string(state::status_text(s.status)); });
}

bool shows_block(Client& c) {
    return c.state().with_lock([](state::StateInner& s) { return state::shows_block(s); });
}

bool is_on(Client& c) {
    return c.state().with_lock([](state::StateInner& s) { return s.status == state::Status::On; });
}

// The service's tunnel follows the user's last command too. Each row drives the client
// against the stand-in that keeps the tunnel's state and carries out what changes it in the
// order it arrives, and looks at where both ended: the client's record, and the tunnel.
// Where a row lets an earlier command "go as far as it can", it waits a moment for what that
// command might still send; the order the client keeps must not depend on that moment.
TEST(CrossingCommands, TheServicesTunnelEndsWhereTheLastCommandAsked) {
    using Tunnel = test::ServiceStandIn::Tunnel;
    struct ServiceRow {
        const char* name;
        ClientOptions options;
        bool on_before;  // connected to "a" first
        std::function<void(Client&, test::SeamHolder&)> commands;
        End end;
        bool running = false;  // the service's tunnel at the end
        bool kill_switch = false;
        std::function<void(Client&)> also = {};
    };
    // Connect a, held at the service; a disconnect; connect b, whose start may reach the
    // service before a's is done. A service that knows no names: the client's order alone.
    const auto a_disconnect_b = [](Client& c, test::SeamHolder& seams) {
        c.stand_in->hold_starts();
        auto a = c.send("connect", server("a"));
        ASSERT_TRUE(c.stand_in->wait_for([&] { return c.stand_in->start_held(); }));
        auto disconnect = c.send("disconnect");
        (void)test::wait_for([&] { return received(*c.stand_in, "status") > 0; }, 500ms);
        seams.arm(kTunnelStartDecided);
        auto b = c.send("connect", server("b"));
        ASSERT_TRUE(seams.wait_held(kTunnelStartDecided)) << c.log_text();
        seams.release(kTunnelStartDecided);
        (void)test::wait_for([&] { return received(*c.stand_in, "start") > 1; }, 500ms);
        c.stand_in->release_starts();
        EXPECT_TRUE(c.harness->answer(a, 60s).answered);
        EXPECT_TRUE(c.harness->answer(disconnect, 60s).ok);
        auto connected = c.harness->answer(b, 60s);
        EXPECT_TRUE(connected.ok) << connected.error() << "\n" << c.log_text();
    };
    const ClientOptions no_names{.kill_switch = true, .service = {.names = false}};
    const End off{"off", std::nullopt, "a", false, 0};
    const ClientOptions with_kill_switch{.kill_switch = true, .service = {}};
    const End on_a_proxy{"on", "a", "a", true, 1};
    const End on_a_tun{"on", "a", "a", false, 1};
    // The client shows no block and remembers none.
    const auto no_block = [](Client& c) {
        EXPECT_FALSE(c.state().with_lock(
            [](state::StateInner& s) { return state::shows_block(s) || s.tunnel.may_block(); }))
            << c.log_text();
    };
    const auto mode = [](const char* to) { return json::Value{{"patch", {{"mode", to}}}}; };
    const auto kill_switch = [](bool on) { return json::Value{{"patch", {{"kill_switch", on}}}}; };
    // Proxy mode while a TUN start is held at the service: the proxy-mode attempt goes as far
    // as it can, then the start is let go.
    const auto proxy_mode_over_held_start = [mode](Client& c) {
        ASSERT_TRUE(c.stand_in->wait_for([&] { return c.stand_in->start_held(); })) << c.log_text();
        auto changed = c.call("set_settings", mode("proxy"));
        EXPECT_TRUE(changed.ok) << changed.error();
        (void)test::wait_for([&] { return is_on(c); }, 3s);
        c.stand_in->release_starts();
    };
    const auto no_failover = [](Client& c) {
        c.state().with_lock([](state::StateInner& s) { s.settings.auto_failover = false; });
    };
    // The connection ended as its tunnel's failure, with nothing of it left shown.
    const auto tun_error = [no_block](Client& c) {
        no_block(c);
        const auto error = c.state().with_lock([](state::StateInner& s) { return s.error; });
        EXPECT_TRUE(error && error->starts_with("tun:")) << error.value_or("-") << "\n" << c.log_text();
    };
    const ClientOptions quick_kill_switch{.kill_switch = true, .quick_service = 500ms};
    // The watchdog found the service's tunnel other than the connection's, and made it again
    // with the connection's own settings.
    const auto made_again_as_asked = [no_block](Client& c) {
        no_block(c);
        EXPECT_EQ(c.logged("the service's tunnel is not the one this connection asked for; "
                           "connecting again to remark a"),
                  1u)
            << c.log_text();
        const std::string name = c.state().with_lock(
            [](state::StateInner& s) { return s.tunnel.session()->tunnel; });
        EXPECT_EQ(c.stand_in->tunnel().name, name);
    };
    // The kill switch turned on while the service is down; it comes back (refusing starts or
    // not), and a round of the watchdog follows.
    const auto kill_switch_while_down = [&](bool refusing) {
        return [&, refusing](Client& c, test::SeamHolder&) {
            no_failover(c);
            c.stand_in->go_down();
            EXPECT_EQ(c.call("set_settings", kill_switch(true)).error(), "tun:service_missing");
            if (refusing) c.stand_in->fail_starts("tun_failed");
            c.stand_in->come_back();
            ASSERT_EQ(watch(c).wait_for(60s), std::future_status::ready) << c.log_text();
        };
    };
    const ServiceRow rows[] = {
        {"TUN with the kill switch: connect a, a disconnect while its start is at the service, "
         "then connect b",
         no_names, false, a_disconnect_b, {"on", "b", "a", false, 1}, true, true},
        {"the same without the kill switch",
         {.kill_switch = false, .service = {.names = false}}, false, a_disconnect_b,
         {"on", "b", "a", false, 1}, true, false},
        // The change took its decision before the disconnect; its start must not follow the
        // disconnect's stop and arm a block behind "off".
        {"TUN: a kill-switch change, then a disconnect", {}, true,
         [](Client& c, test::SeamHolder& seams) {
             seams.arm(kKillSwitchDecided);
             auto patch = c.send("set_settings", {{"patch", {{"kill_switch", true}}}});
             ASSERT_TRUE(seams.wait_held(kKillSwitchDecided));
             ASSERT_TRUE(c.call("disconnect").ok);
             seams.release(kKillSwitchDecided);
             EXPECT_TRUE(c.harness->answer(patch, 60s).ok);
         },
         off, false, false,
         [](Client& c) {
             EXPECT_TRUE(c.state().with_lock([](state::StateInner& s) { return s.settings.kill_switch; }));
         }},
        // The end of a connection that failed tears down its own tunnel, never the one of the
        // connect that came after it.
        {"TUN: a connection ends in error, then a connect to another server", {}, true,
         [](Client& c, test::SeamHolder& seams) {
             const auto generation = test::generation_of(c.state());
             seams.arm(kErrorEndDecided);
             auto ending = std::async(std::launch::async, [&c, generation] {
                 return engine::end_unreachable(c.state(), generation, "a").has_value();
             });
             ASSERT_TRUE(seams.wait_held(kErrorEndDecided));
             auto connected = c.call("connect", server("b"));
             EXPECT_TRUE(connected.ok) << connected.error();
             seams.release(kErrorEndDecided);
             EXPECT_TRUE(ending.get());
         },
         {"on", "b", "a", false, 1}, true, false},
        // The program ends right after a quit: no start may reach the service after it.
        {"TUN with the kill switch: a quit while the connect's start is in its pipe connect",
         with_kill_switch, false,
         [](Client& c, test::SeamHolder& seams) {
             seams.arm(kStartConnected);
             auto a = c.send("connect", server("a"));
             ASSERT_TRUE(seams.wait_held(kStartConnected)) << c.log_text();
             auto quit = c.send("quit_app");
             (void)test::wait_for([&] { return received(*c.stand_in, "status") > 0; }, 500ms);
             seams.release(kStartConnected);
             EXPECT_TRUE(c.harness->answer(quit, 60s).ok);
             EXPECT_TRUE(c.harness->answer(a, 60s).answered);
         },
         off, false, false,
         [](Client& c) { EXPECT_EQ(received(*c.stand_in, "start"), 0u); }},
        // A tunnel that the previous run left without the kill switch holds nothing closed: a
        // connect that came during the check and failed shows no block, and the tunnel goes.
        {"TUN with the kill switch: the start's check finds a tunnel left without it, then a "
         "connect that fails",
         {.kill_switch = true, .dark_server = true}, false,
         [](Client& c, test::SeamHolder& seams) {
             auto left = svc::start_service_blocking({17808, false, {}, {}}, std::nullopt).session;
             ASSERT_TRUE(left.ok()) << left.error();
             seams.arm(kCheckAnswered);
             seams.arm(kConnectDecided);
             c.harness->on_main([&] {
                 c.harness->app().spawn(app::check_stale_kill_switch(c.harness->shared_app()));
             });
             ASSERT_TRUE(seams.wait_held(kCheckAnswered));
             auto d = c.send("connect", server("d"));
             ASSERT_TRUE(seams.wait_held(kConnectDecided));
             seams.release(kCheckAnswered);
             ASSERT_TRUE(test::wait_for([&] { return c.logged("left to the connection") > 0; }));
             seams.release(kConnectDecided);
             EXPECT_EQ(c.harness->answer(d, 60s).error(), "server_unreachable");
         },
         {"error", std::nullopt, "a", false, 0}, false, false, no_block},
        // A start that armed a block after the proxy-mode attempt went by leaves it to nobody:
        // the connection in proxy mode must not run over a closed network.
        {"TUN with the kill switch: connect a, its start held at the service, then proxy mode",
         with_kill_switch, false,
         [&](Client& c, test::SeamHolder&) {
             c.stand_in->hold_starts();
             auto a = c.send("connect", server("a"));
             proxy_mode_over_held_start(c);
             EXPECT_TRUE(c.harness->answer(a, 60s).answered);
         },
         on_a_proxy, false, false, no_block},
        {"proxy mode with the kill switch set: TUN, its start held at the service, then proxy "
         "mode again",
         with_kill_switch, false,
         [&](Client& c, test::SeamHolder&) {
             ASSERT_TRUE(c.call("set_settings", mode("proxy")).ok);
             ASSERT_TRUE(c.call("connect", server("a")).ok) << c.log_text();
             c.stand_in->hold_starts();
             ASSERT_TRUE(c.call("set_settings", mode("tun")).ok);
             proxy_mode_over_held_start(c);
         },
         on_a_proxy, false, false, no_block},
        {"TUN with the kill switch: the tunnel made again by the watchdog, its start held at "
         "the service, then proxy mode",
         with_kill_switch, true,
         [&](Client& c, test::SeamHolder&) {
             c.stand_in->hold_starts();
             c.stand_in->tunnel_dies();
             auto watching = watch(c);
             proxy_mode_over_held_start(c);
             EXPECT_EQ(watching.wait_for(60s), std::future_status::ready);
         },
         on_a_proxy, false, false, no_block},
        // The change's start, sent on the live tunnel's pipe, arms a block after the connect
        // has taken the tunnel over: that pipe is closed then, and the block stays.
        {"TUN: a kill-switch change, its start held at the service, then proxy mode and a "
         "connect to b",
         {}, true,
         [&](Client& c, test::SeamHolder&) {
             c.stand_in->hold_starts();
             auto patch = c.send("set_settings", kill_switch(true));
             ASSERT_TRUE(c.stand_in->wait_for([&] { return c.stand_in->start_held(); }));
             auto to_proxy = c.send("set_settings", mode("proxy"));
             auto b = c.send("connect", server("b"));
             c.stand_in->release_starts();
             EXPECT_TRUE(c.harness->answer(patch, 60s).answered);
             EXPECT_TRUE(c.harness->answer(to_proxy, 60s).ok);
             EXPECT_TRUE(c.harness->answer(b, 60s).answered);
         },
         {"on", "b", "a", true, 1}, false, false, no_block},
        // A restarted service has closed the pipe of the live tunnel and lost the tunnel: the
        // change is made again on a new connection.
        {"TUN: the service restarts, then the kill switch is turned on", {}, true,
         [&](Client& c, test::SeamHolder&) {
             c.stand_in->restart();
             auto changed = c.call("set_settings", kill_switch(true));
             EXPECT_TRUE(changed.ok) << changed.error() << "\n" << c.log_text();
         },
         on_a_tun, true, true,
         [](Client& c) {
             EXPECT_TRUE(c.state().with_lock([](state::StateInner& s) { return s.settings.kill_switch; }));
         }},
        // The page tells its own words for a change that failed, never a system's message; the
        // tunnel the change could not make is the watchdog's to make again, and a service that
        // cannot start one ends the connection.
        {"TUN: the service restarts and cannot start a tunnel, then the kill switch is turned on",
         {}, true,
         [&](Client& c, test::SeamHolder&) {
             no_failover(c);
             c.stand_in->restart();
             c.stand_in->fail_starts("tun_failed");
             auto changed = c.call("set_settings", kill_switch(true));
             ASSERT_FALSE(changed.ok);
             EXPECT_TRUE(changed.error().starts_with("tun:") || changed.error().starts_with("service_"))
                 << changed.error();
             ASSERT_EQ(watch(c).wait_for(60s), std::future_status::ready) << c.log_text();
         },
         {"error", std::nullopt, "a", false, 0}, false, false,
         [tun_error](Client& c) {
             tun_error(c);
             EXPECT_FALSE(c.state().with_lock([](state::StateInner& s) { return s.settings.kill_switch; }));
         }},
        // While the service is down its pipe is not there, and a change of the kill switch
        // finds nothing to change: the tunnel the record no longer holds is made again once
        // the service is back, with the kill switch the settings still have.
        {"TUN: the service is down, the kill switch is turned on meanwhile, then it comes back",
         {}, true,
         kill_switch_while_down(false), on_a_tun, true, false,
         [no_block](Client& c) {
             no_block(c);
             EXPECT_EQ(c.logged("the service's tunnel is not running; connecting again to remark a"), 1u)
                 << c.log_text();
         }},
        {"TUN: the service is down, the kill switch is turned on meanwhile, then it comes back "
         "refusing starts",
         {}, true,
         kill_switch_while_down(true), {"error", std::nullopt, "a", false, 0}, false, false,
         tun_error},
        // A hung service carries out the stop once it answers again; the block the page shows
        // meanwhile goes with it, and the disconnect ends "off" as the user asked. The tunnel
        // check's own period is long: it asks a hung service again at its short pause.
        {"TUN with the kill switch: a disconnect while the service is frozen",
         {.kill_switch = true, .quick_service = 500ms, .tunnel_check = 1h}, true,
         [&](Client& c, test::SeamHolder&) {
             c.stand_in->freeze();
             ASSERT_TRUE(c.call("disconnect").ok);
             EXPECT_TRUE(test::wait_for([&] { return shows_block(c); })) << c.log_text();
             c.stand_in->thaw();
             EXPECT_TRUE(test::wait_for([&] { return !shows_block(c); })) << c.log_text();
         },
         off, false, false,
         [no_block](Client& c) {
             no_block(c);
             EXPECT_EQ(c.logged("kill switch: the service no longer blocks the internet"), 1u)
                 << c.log_text();
         }},
        // The change ran out of time and was refused, but the service carries out its start
        // later, arming the block: the watchdog finds the tunnel is not the connection's and
        // makes it again with the kill switch the settings have.
        {"TUN: the kill switch turned on while the service is frozen, carried out late",
         {.quick_service = 500ms}, true,
         [&](Client& c, test::SeamHolder&) {
             c.stand_in->freeze();
             EXPECT_EQ(c.call("set_settings", kill_switch(true)).error(), "tun:service_timeout");
             c.stand_in->thaw();
             ASSERT_TRUE(c.stand_in->wait_for([&] { return c.stand_in->tunnel().kill_switch; }));
             ASSERT_EQ(watch(c).wait_for(60s), std::future_status::ready) << c.log_text();
         },
         on_a_tun, true, false,
         [](Client& c) {
             EXPECT_FALSE(c.state().with_lock([](state::StateInner& s) { return s.settings.kill_switch; }));
             EXPECT_EQ(c.logged("the service's tunnel is not the one this connection asked for; "
                                "connecting again to remark a"),
                       1u)
                 << c.log_text();
         }},
        // A proxy-mode connection over a block that a hung service may still hold would be
        // "on" with the internet shut: it ends as the service's failure, showing the block
        // until the service answers and shows it gone.
        {"TUN with the kill switch: a switch to proxy mode while the service is frozen",
         quick_kill_switch, true,
         [&](Client& c, test::SeamHolder&) {
             c.stand_in->freeze();
             const std::size_t shown = c.harness->page().payloads("state").size();
             ASSERT_TRUE(c.call("set_settings", mode("proxy")).ok);
             // The attempt and its give-up have run their course while the service hung.
             ASSERT_TRUE(c.harness->settle()) << c.log_text();
             ASSERT_EQ(status_of(c), "error") << c.log_text();
             EXPECT_TRUE(shows_block(c));
             c.stand_in->thaw();
             EXPECT_TRUE(test::wait_for([&] { return !shows_block(c); })) << c.log_text();
             // From the proxy-mode attempt's claim on, never "on".
             const auto states = c.harness->page().payloads("state");
             bool claimed = false;
             for (std::size_t i = shown; i < states.size(); ++i) {
                 claimed = claimed || states[i]["conn"]["status"] == "connecting";
                 if (claimed) {
                     EXPECT_NE(states[i]["conn"]["status"], "on") << states[i]["conn"];
                 }
             }
             EXPECT_TRUE(claimed);
         },
         {"error", std::nullopt, "a", false, 0}, false, false,
         [no_block](Client& c) {
             no_block(c);
             EXPECT_EQ(c.state().with_lock([](state::StateInner& s) { return s.error; }),
                       "tun:service_timeout");
         }},
        // Each restart of the service is a tunnel gone under a live server: the connection is
        // made again each time, once a good round has passed since the last.
        {"TUN with the kill switch: the service restarts twice under the watchdog",
         with_kill_switch, true,
         [&](Client& c, test::SeamHolder&) {
             no_failover(c);
             auto first = watch(c);
             c.stand_in->restart();
             ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
             ASSERT_TRUE(is_on(c)) << c.log_text();
             const std::size_t asked = received(*c.stand_in, "status");
             auto second = watch(c);
             ASSERT_TRUE(test::wait_for([&] { return received(*c.stand_in, "status") >= asked + 2; }));
             c.stand_in->restart();
             ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
         },
         on_a_tun, true, true,
         [](Client& c) {
             EXPECT_EQ(c.logged("the service's tunnel is not running; connecting again to remark a"), 2u)
                 << c.log_text();
             // Each restart's tunnel is a new one, on a new connection, and is tried as such.
             EXPECT_EQ(c.logged("TUN mode on (kill switch on)"), 3u) << c.log_text();
         }},
        // The service restarted and cannot make the tunnel again: the server answers, so the
        // end is the tunnel's, and the restarted service holds no block to show.
        {"TUN with the kill switch: the service restarts and cannot start the tunnel again",
         with_kill_switch, true,
         [&](Client& c, test::SeamHolder&) {
             no_failover(c);
             c.stand_in->fail_starts("tun_failed");
             c.stand_in->restart();
             ASSERT_EQ(watch(c).wait_for(60s), std::future_status::ready);
         },
         {"error", std::nullopt, "a", false, 0}, false, false, tun_error},
        // A change that the service refuses over the live tunnel's standing pipe leaves the
        // tunnel as it was: that pipe still owns it, and the page never shows anything but "on".
        {"TUN: the kill switch turned on, which the service cannot arm", {}, true,
         [&](Client& c, test::SeamHolder&) {
             const std::size_t shown = c.harness->page().payloads("state").size();
             c.stand_in->refuse_next_start("add filter: 0x80320009");
             EXPECT_EQ(c.call("set_settings", kill_switch(true)).error(), "tun:add filter: 0x80320009");
             const auto states = c.harness->page().payloads("state");
             for (std::size_t i = shown; i < states.size(); ++i)
                 EXPECT_EQ(states[i]["conn"]["status"], "on") << states[i]["conn"];
         },
         on_a_tun, true, false,
         [](Client& c) {
             EXPECT_FALSE(c.state().with_lock([](state::StateInner& s) { return s.settings.kill_switch; }));
             EXPECT_EQ(test::tunnel_held(c.state()), "owned");
             for (const auto& line : c.stand_in->history())
                 EXPECT_FALSE(line.starts_with("end ")) << line;
             // The record and the service agree: the watchdog's comparison finds nothing gone.
             const auto found = engine::compare_with_service(c.state(), test::generation_of(c.state()));
             EXPECT_TRUE(found.judged && !found.gone) << c.log_text();
         }},
        // A kill-switch change whose kept pipe the restarted service has closed is made again on
        // a new connection; a disconnect decided before that start is sent takes over, and the
        // change gives way to it as a first try does: the setting stands as the user asked.
        {"TUN: the service restarts, the kill switch is turned on, and a disconnect comes "
         "before its new connection's start",
         {}, true,
         [&](Client& c, test::SeamHolder& seams) {
             c.stand_in->restart();
             seams.arm(kStartConnected);
             auto patch = c.send("set_settings", kill_switch(true));
             ASSERT_TRUE(seams.wait_held(kStartConnected)) << c.log_text();
             auto disconnect = c.send("disconnect");
             ASSERT_TRUE(test::wait_for([&] {
                 return c.state().with_lock([](state::StateInner& s) { return s.disconnecting; });
             }));
             seams.release(kStartConnected);
             const auto changed = c.harness->answer(patch, 60s);
             EXPECT_TRUE(changed.ok) << changed.error();
             EXPECT_TRUE(c.harness->answer(disconnect, 60s).ok);
         },
         off, false, false,
         [no_block](Client& c) {
             no_block(c);
             EXPECT_TRUE(c.state().with_lock([](state::StateInner& s) { return s.settings.kill_switch; }));
             EXPECT_EQ(received(*c.stand_in, "start"), 1u);  // the try on the closed pipe
         }},
        // The status names this connection's tunnel, but another kill switch, or another tunnel:
        // it is not the one the connection asked for, and is made again with its own settings.
        {"TUN: the service's tunnel takes another kill switch than the connection's", {}, true,
         [&](Client& c, test::SeamHolder&) {
             Tunnel other = c.stand_in->tunnel();
             other.kill_switch = true;
             c.stand_in->set_tunnel(other);
             ASSERT_EQ(watch(c).wait_for(60s), std::future_status::ready) << c.log_text();
         },
         on_a_tun, true, false, made_again_as_asked},
        {"TUN: the service's tunnel takes another name than the connection's", {}, true,
         [&](Client& c, test::SeamHolder&) {
             Tunnel other = c.stand_in->tunnel();
             other.name = "f00d-7";
             c.stand_in->set_tunnel(other);
             ASSERT_EQ(watch(c).wait_for(60s), std::future_status::ready) << c.log_text();
         },
         on_a_tun, true, false, made_again_as_asked},
        // Outside a connection, a tunnel that no command wants is stopped by its own name.
        {"off: the tunnel check finds a tunnel that no command wants", {}, false,
         [&](Client& c, test::SeamHolder&) {
             c.stand_in->set_tunnel({true, false, 0, "f00d-3", 17808});
             EXPECT_EQ(engine::check_tunnel_once(c.state()), engine::Reconciled::stopped);
         },
         off, false, false,
         [no_block](Client& c) {
             no_block(c);
             EXPECT_EQ(test::tunnel_held(c.state()), "nothing");
             EXPECT_TRUE(c.stand_in->history().back().ends_with(" named: ended the tunnel of 0"))
                 << c.stand_in->history().back();
             EXPECT_EQ(c.logged("[app] tunnel closed"), 1u) << c.log_text();
         }},
        // A block that the disconnect could not stop is shown until the tunnel check has stopped
        // it by its name; a stop that fails there leaves it unknown, and it is asked again.
        {"TUN with the kill switch: a disconnect whose stop fails, and the check's first stop too",
         quick_kill_switch, true,
         [&](Client& c, test::SeamHolder&) {
             c.stand_in->fail_stops(2, "busy");
             ASSERT_TRUE(c.call("disconnect").ok);
             EXPECT_TRUE(shows_block(c)) << c.log_text();
             EXPECT_TRUE(test::wait_for([&] { return !shows_block(c); })) << c.log_text();
         },
         off, false, false,
         [no_block](Client& c) {
             no_block(c);
             std::vector<std::string> stops;
             for (const auto& line : c.stand_in->history())
                 if (line.starts_with("stop ")) stops.push_back(line.substr(line.find(' ', 5)));
             EXPECT_EQ(stops, (std::vector<std::string>{" named: failed", " named: failed",
                                                        " named: ended the tunnel of 0"}));
             EXPECT_EQ(c.logged("[app] tunnel closed"), 1u) << c.log_text();
             EXPECT_EQ(c.logged("kill switch: the service no longer blocks the internet"), 1u)
                 << c.log_text();
         }},
        // The check read the service's status before a connect was claimed: it acts on it no
        // more, and the tunnel is the connect's to replace.
        {"off: a connect claimed while a round of the tunnel check waits on the service", {},
         false,
         [&](Client& c, test::SeamHolder& seams) {
             c.stand_in->set_tunnel({true, false, 0, "f00d-3", 17808});
             seams.arm(kCheckStatusRead);
             auto check = std::async(std::launch::async,
                                     [&c] { return engine::check_tunnel_once(c.state()); });
             ASSERT_TRUE(seams.wait_held(kCheckStatusRead));
             seams.arm(kTunnelStartDecided);
             auto a = c.send("connect", server("a"));
             ASSERT_TRUE(seams.wait_held(kTunnelStartDecided)) << c.log_text();
             seams.release(kTunnelStartDecided);
             seams.release(kCheckStatusRead);
             EXPECT_EQ(check.get(), engine::Reconciled::not_acted);
             const auto connected = c.harness->answer(a, 60s);
             EXPECT_TRUE(connected.ok) << connected.error() << "\n" << c.log_text();
         },
         on_a_tun, true, false,
         [](Client& c) {
             EXPECT_EQ(received(*c.stand_in, "stop"), 0u);
             EXPECT_EQ(c.logged("[app] tunnel closed"), 0u) << c.log_text();
             const std::string name = c.state().with_lock(
                 [](state::StateInner& s) { return s.tunnel.session()->tunnel; });
             EXPECT_EQ(c.stand_in->tunnel().name, name);
         }},
        // The quit's stop runs out of time at a frozen service; the program's end does not ask
        // it again, and the service carries the stop out once it goes on.
        {"TUN with the kill switch: quit while the service is frozen",
         {.kill_switch = true, .quick_service = 500ms, .tunnel_check = 1h}, true,
         [&](Client& c, test::SeamHolder&) {
             c.stand_in->freeze();
             const std::size_t asked = c.stand_in->received().size();
             ASSERT_TRUE(c.call("quit_app").ok);
             app::on_app_exit(c.harness->app(), app::RunEvent::Exit);
             EXPECT_EQ(c.harness->exit_requests(), std::vector<int>{0});
             const auto received = c.stand_in->received();
             ASSERT_EQ(received.size(), asked + 1) << c.log_text();
             EXPECT_NE(received.back().find(R"("cmd":"stop")"), std::string::npos) << received.back();
             c.stand_in->thaw();
             ASSERT_TRUE(c.stand_in->wait_for([&] { return !c.stand_in->tunnel().running; }));
         },
         {"error", std::nullopt, "a", false, 0}, false, false,
         [](Client& c) { EXPECT_EQ(c.logged("[app] exit"), 1u) << c.log_text(); }},
    };
    for (const ServiceRow& row : rows) {
        SCOPED_TRACE(row.name);
        Client c(Mode::tun_stand_in, row.options);
        if (row.on_before) {
            auto connected = c.call("connect", server("a"));
            ASSERT_TRUE(connected.ok) << connected.error() << "\n" << c.log_text();
        }
        {
            test::SeamHolder seams;
            row.commands(c, seams);
        }
        ASSERT_TRUE(c.harness->settle());
        EXPECT_EQ(c.end(), row.end) << c.log_text();
        const Tunnel tunnel = c.stand_in->tunnel();
        std::string history;
        for (const auto& line : c.stand_in->history()) history += line + "\n";
        EXPECT_EQ(tunnel.running, row.running) << history << c.log_text();
        EXPECT_EQ(tunnel.kill_switch, row.kill_switch) << history;
        if (row.also) row.also(c);
    }
}

// A tunnel that died under a server that still answers is made again on that server; only
// when that fails does the watchdog go on as for a dead server (here: the give-up, which
// names the tunnel's failure and keeps the kill switch's block that the service kept through
// the failed restart).
TEST(CrossingCommands, ATunnelThatDiedUnderALiveServerIsMadeAgainOnIt) {
    struct Case {
        const char* name;
        bool starts_fail;
        End end;
        bool running;
    };
    const Case cases[] = {
        {"made again", false, {"on", "a", "a", false, 1}, true},
        {"made again, but the service cannot start it", true,
         {"error", std::nullopt, "a", false, 0}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(Mode::tun_stand_in, {.kill_switch = true, .failover_loop = true});
        c.state().with_lock([](state::StateInner& s) { s.settings.auto_failover = true; });
        ASSERT_TRUE(c.call("connect", server("a")).ok) << c.log_text();
        if (k.starts_fail) {
            c.state().with_lock([](state::StateInner& s) { s.settings.auto_failover = false; });
            c.stand_in->fail_starts("tun_failed");
        }
        c.stand_in->tunnel_dies();
        auto watching = watch(c);
        ASSERT_EQ(watching.wait_for(60s), std::future_status::ready);
        ASSERT_TRUE(c.harness->settle());
        EXPECT_EQ(c.end(), k.end) << c.log_text();
        EXPECT_EQ(c.stand_in->tunnel().running, k.running);
        EXPECT_EQ(c.logged("the service's tunnel is not running; connecting again to remark a"), 1u)
            << c.log_text();
        EXPECT_TRUE(c.stand_in->tunnel().kill_switch);
        if (k.starts_fail) {
            auto [error, blocked] = c.state().with_lock(
                [](state::StateInner& s) { return std::pair(s.error, state::shows_block(s)); });
            // The server answers: what failed is the tunnel, whose block the service kept.
            EXPECT_EQ(error, "tun:tun_failed");
            EXPECT_TRUE(blocked);
        }
    }
}

}  // namespace
}  // namespace ombrel::crossing_test
