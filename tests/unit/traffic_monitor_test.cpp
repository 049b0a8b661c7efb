// The traffic monitor over a connection set up as a commit leaves it, with the fake core as
// the connection's core and its metrics endpoint, on short ticks.
#include "engine/traffic_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "state/state.h"
#include "core/core_process.h"
#include "ombrel/platform/tcp.h"
#include "store/log.h"
#include "engine/persist.h"
#include "store/settings_file.h"
#include "support/async.h"
#include "support/connected_state.h"
#include "support/fake_service.h"
#include "support/loopback_http.h"
#include "support/loopback_server.h"

namespace ombrel::engine {
namespace {

using namespace state;
using namespace store;

using namespace std::chrono_literals;
using platform::reg_dword;
using platform::reg_string;

class TrafficMonitor : public test::ConnectedState {
  protected:
    // Starts the fake core following the script, with a metrics listener, and commits a
    // connection through it.
    void connect(const json::Value& script, const std::string& core_name = "core") {
        metrics_port_ = test::unused_loopback_port();
        json::Value config = {
            {"metrics", {{"listen", "127.0.0.1:" + std::to_string(metrics_port_)}}}};
        connect_through_fake_core(script, core_name, config, [&](core::CoreChild& core) {
            core.ports.metrics_port = metrics_port_;
        });
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::wait_for([&] { return platform::loopback_connects(metrics_port_, 1s); }));
    }

    std::future<void> start_monitor(std::uint16_t metrics_port) {
        return io_.spawn([this, metrics_port] {
            return engine::traffic_monitor(app_.created.state, generation_, metrics_port,
                                           {20ms, &proxy_});
        });
    }

    std::vector<std::string> stats() const {
        std::vector<std::string> out;
        for (auto& [name, payload] : app_.hooks->events())
            if (name == "stats") out.push_back(json::to_compact(payload));
        return out;
    }

    void disconnect() {
        app_.state().with_lock([](StateInner& s) {
            ++s.generation;
            s.status = Status::Off;
        });
    }

    std::uint16_t metrics_port_ = 0;
    test::IoThreads io_;  // last: stopped first
};

TEST_F(TrafficMonitor, StatsFollowTheCoresTotals) {
    // The third reading finds the uplink counter restarted.
    connect({{"metrics", {{100, 2000}, {160, 2600}, {40, 2600}, {90, 3000}}}});
    auto monitor = start_monitor(metrics_port_);
    ASSERT_TRUE(test::wait_for([&] { return stats().size() >= 5; }));
    disconnect();
    ASSERT_EQ(monitor.wait_for(5s), std::future_status::ready);
    auto texts = stats();
    texts.resize(5);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         R"({"down":0,"down_total":2000,"up":0,"up_total":100})",
                         R"({"down":600,"down_total":2600,"up":60,"up_total":160})",
                         R"({"down":0,"down_total":2600,"up":0,"up_total":40})",
                         R"({"down":400,"down_total":3000,"up":50,"up_total":90})",
                         R"({"down":0,"down_total":3000,"up":0,"up_total":90})",
                     }));
}

TEST_F(TrafficMonitor, UnreadableTotalsAndAnEndedConnectionSendNoStats) {
    connect(json::Value::object());
    // A refusal, then a reading, then a reading that comes back after the disconnect.
    std::atomic<int> n{0};
    test::LoopbackHttpServer metrics([&](const test::ReceivedRequest&) {
        const std::string body =
            R"({"stats":{"outbound":{"proxy":{"downlink":20,"uplink":10}}}})";
        switch (n++) {
            case 0:
                return test::ScriptedResponse{.status = 404, .body = "404 page not found"};
            case 1:
                return test::ScriptedResponse{.body = body};
            default:
                return test::ScriptedResponse{.body = body, .delay = 400ms};
        }
    });
    auto monitor = start_monitor(metrics.port());
    ASSERT_TRUE(test::wait_for([&] { return metrics.requests().size() >= 3; }));
    disconnect();
    ASSERT_EQ(monitor.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stats(),
              (std::vector<std::string>{R"({"down":0,"down_total":20,"up":0,"up_total":10})"}));
    EXPECT_EQ(app_.hooks->publications(), 0);
}

TEST_F(TrafficMonitor, TotalsAsTheEndpointGivesThem) {
    struct Case {
        const char* body;
        std::optional<engine::TrafficTotals> totals;
    } cases[] = {
        {R"({"stats":{"outbound":{"proxy":{"downlink":7,"uplink":5}}}})", {{5, 7}}},
        {R"({"stats":{"outbound":{"proxy":{"downlink":18446744073709551615}}}})",
         {{0, 18446744073709551615u}}},
        {R"({"stats":{"outbound":{"proxy":{"downlink":-3,"uplink":2.5}}}})", {{0, 0}}},
        {R"({"stats":{"outbound":{"direct":{"uplink":5}}}})", {{0, 0}}},
        {R"({"stats":[]})", {{0, 0}}},
        {"[]", {{0, 0}}},
        {"404 page not found", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::traffic_totals(c.body), c.totals) << c.body;
}

// The core ends while the connection is on: the connection ends as "core_crashed", the
// user's proxy comes back and the kill switch's block stays only where it must.
TEST_F(TrafficMonitor, ACoreThatDiesEndsTheConnection) {
    // The service holds the block that a crash keeps; a block it no longer held would not
    // be shown.
    test::TrustedServicePipe trusted;
    std::atomic<bool> armed = false;
    test::FakeService service([&](const std::string&, int) {
        return test::FakeService::Answer{std::string(R"({"kill_switch":)") +
                                         (armed ? "true" : "false") +
                                         R"(,"ok":true,"running":false,"socks_port":0})"
                                         "\n"};
    });
    struct Case {
        const char* name;
        std::function<void(StateInner&)> set_up;
        bool blocked;
        std::vector<std::string> log;
        std::string proxy_after;
    } cases[] = {
        {"proxy mode",
         [](StateInner& s) {
             s.settings.proxy_backup = ProxyBackup{1, "10.0.0.5:3128", "<local>", {}, {}};
             s.proxy_port = 17809;
         },
         false,
         {"[app] the core stopped unexpectedly", "[app] system proxy: previous proxy restored"},
         "10.0.0.5:3128"},
        {"TUN mode with the kill switch and a block in force",
         [](StateInner& s) {
             s.settings.mode = "tun";
             s.settings.kill_switch = true;
         },
         true,
         {"[app] the core stopped unexpectedly"},
         "127.0.0.1:17809"},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy_.values = {{"ProxyEnable", reg_dword(1)},
                         {"ProxyServer", reg_string("127.0.0.1:17809")}};
        connect(json::Value::object(), "core" + std::to_string(n++));
        app_.state().with_lock([&](StateInner& s) { c.set_up(s); });
        if (c.blocked) test::set_tunnel(app_.state(), state::BlockKept{});
        armed = c.blocked;
        const auto before = app_.state().log_ring->lines().size();
        const int published = app_.hooks->publications();
        auto monitor = start_monitor(metrics_port_);

        app_.state().with_lock([](StateInner& s) { s.core_child->pending().kill(); });
        ASSERT_EQ(monitor.wait_for(5s), std::future_status::ready);
        app_.state().with_lock([&](StateInner& s) {
            EXPECT_EQ(s.generation, generation_ + 1);
            EXPECT_EQ(s.status, Status::Error);
            EXPECT_EQ(s.error, "core_crashed");
            EXPECT_EQ(shows_block(s), c.blocked);
            EXPECT_EQ(s.server_id, "aaaaaaaaaaaa");
            EXPECT_EQ(s.since, 1700000000000);
            EXPECT_FALSE(s.core_child || s.proxy_port || s.settings.proxy_backup);
        });
        auto messages = test::log_messages(app_.state());
        messages.erase(messages.begin(), messages.begin() + static_cast<long>(before));
        std::erase_if(messages, [](const std::string& m) { return m.starts_with("[core]"); });
        EXPECT_EQ(messages, c.log);
        EXPECT_EQ(app_.hooks->publications(), published + 1);
        EXPECT_EQ(load_settings(box_.path()).proxy_backup, std::nullopt);
        EXPECT_TRUE(std::filesystem::exists(settings_path(box_.path())));
        std::filesystem::remove(settings_path(box_.path()));
        EXPECT_FALSE(test::process_alive(core_pid_));
        EXPECT_EQ(platform::reg_text(proxy_.values["ProxyServer"]), c.proxy_after);
    }
}

}  // namespace
}  // namespace ombrel::engine
