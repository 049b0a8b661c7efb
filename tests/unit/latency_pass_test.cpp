// The latency pass against the fake core, which takes the probe configuration, accepts on
// every inbound and closes at once, so that every probe fails fast.
#include "engine/latency_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "state/state.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/tcp.h"
#include "store/log.h"
#include "store/records.h"
#include "support/app_state.h"
#include "support/async.h"
#include "support/core_dirs.h"
#include "support/sandbox.h"

namespace ombrel::engine {
namespace {

using namespace state;
using namespace store;

using namespace std::chrono_literals;

Server server(std::string id, std::string outbound) {
    Server s;
    s.id = std::move(id);
    s.remark = s.name = "server " + s.id;
    s.country = "DE";
    s.protocol = "vless";
    s.outbound = json::CompactValue(json::parse(outbound).value());
    return s;
}

Subscription subscription(std::vector<Server> servers) {
    Subscription sub;
    sub.url = "https://panel.test/sub";
    sub.servers = std::move(servers);
    return sub;
}

class LatencyPass : public testing::Test {
  protected:
    // A state whose probe core is the fake core following the script.
    test::TestApp& app_with(const json::Value& script, const std::string& core = "core") {
        app_.emplace(test::make_test_app(box_ / "data", test::fake_core_dir(box_, script, core)));
        return *app_;
    }
    void store(std::optional<Subscription> sub) {
        app_->state().with_lock([&](StateInner& s) { s.subscription = std::move(sub); });
    }
    void run_pass() {
        test::run_to_end([&] { return engine::run_probe_pass(app_->created.state); });
    }
    std::vector<json::Value> pings() const {
        std::vector<json::Value> out;
        for (auto& [name, payload] : app_->hooks->events())
            if (name == "ping") out.push_back(payload);
        return out;
    }
    bool pinging() { return app_->state().with_lock([](StateInner& s) { return s.pinging; }); }

    test::Sandbox box_;
    std::optional<test::TestApp> app_;
};

TEST_F(LatencyPass, TheCoreGetsOneInboundPerServerAndEveryServerTwoResults) {
    auto& app = app_with(json::Value::object());
    store(subscription({server("aaaaaaaaaaaa", R"({"protocol":"vless","tag":"proxy"})"),
                        server("bbbbbbbbbbbb", R"({"protocol":"trojan","settings":{"x":1}})"),
                        server("cccccccccccc", R"({"tag":"t","protocol":"vmess"})")}));
    run_pass();

    auto seen = test::fake_core_seen(app.state().core_dir);
    ASSERT_TRUE(seen.is_object());
    auto config = json::parse(seen["stdin"].get<std::string>()).value();
    std::vector<std::string> p;
    for (auto& inbound : config["inbounds"]) p.push_back(inbound["port"].dump());
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(std::set<std::string>(p.begin(), p.end()).size(), 3u);
    EXPECT_EQ(
        seen["stdin"].get<std::string>(),
        R"({"inbounds":[)"
        R"({"listen":"127.0.0.1","port":)" + p[0] + R"(,"protocol":"socks","settings":{"udp":false},"tag":"in0"},)"
        R"({"listen":"127.0.0.1","port":)" + p[1] + R"(,"protocol":"socks","settings":{"udp":false},"tag":"in1"},)"
        R"({"listen":"127.0.0.1","port":)" + p[2] + R"(,"protocol":"socks","settings":{"udp":false},"tag":"in2"}],)"
        R"("log":{"access":"none","loglevel":"error"},)"
        R"("outbounds":[{"protocol":"vless","tag":"p0"},{"protocol":"trojan","settings":{"x":1},"tag":"p1"},)"
        R"({"protocol":"vmess","tag":"p2"},{"protocol":"freedom","tag":"direct"}],)"
        R"("routing":{"rules":[{"inboundTag":["in0"],"outboundTag":"p0","type":"field"},)"
        R"({"inboundTag":["in1"],"outboundTag":"p1","type":"field"},)"
        R"({"inboundTag":["in2"],"outboundTag":"p2","type":"field"}]}})");

    // Two sweeps of failed probes, the second after the whole first.
    auto events = pings();
    ASSERT_EQ(events.size(), 6u);
    std::multiset<std::string> first, second;
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(events[i]["ms"].is_null()) << events[i].dump();
        (i < 3 ? first : second).insert(events[i]["id"].get<std::string>());
    }
    EXPECT_EQ(first, (std::multiset<std::string>{"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc"}));
    EXPECT_EQ(second, first);
    app.state().with_lock([](StateInner& s) {
        EXPECT_EQ(s.probe_history.size(), 3u);
        for (auto& [id, queue] : s.probe_history)
            EXPECT_EQ(queue, (engine::ProbeQueue{std::nullopt, std::nullopt})) << id;
    });
    EXPECT_EQ(app.hooks->publications(), 2);
    EXPECT_FALSE(pinging());
    // The probe core is gone with the pass.
    EXPECT_FALSE(platform::loopback_connects(static_cast<std::uint16_t>(std::stoi(p[0])), 1s));
}

TEST_F(LatencyPass, PassesThatProbeNothing) {
    struct Case {
        const char* name;
        json::Value script;
        std::function<void()> set_up;
        int publications;
        std::size_t exit_lines;
    } cases[] = {
        {"no subscription", json::Value::object(), [] {}, 0, 0},
        {"a subscription without servers", json::Value::object(),
         [this] { store(subscription({})); }, 0, 0},
        {"no core program", json::Value::object(),
         [this] {
             std::filesystem::remove(app_->state().core_dir / platform::exe_name("xray"));
             store(subscription({server("aaaaaaaaaaaa", "{}")}));
         },
         2, 0},
        {"a core that cannot read its configuration", {{"exit", 23}},
         [this] {
             store(subscription({server("aaaaaaaaaaaa", "{}"), server("bbbbbbbbbbbb", "{}")}));
         },
         2, 1},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& app = app_with(c.script, "core" + std::to_string(n++));
        c.set_up();
        run_pass();
        EXPECT_EQ(app.hooks->publications(), c.publications);
        EXPECT_TRUE(pings().empty());
        EXPECT_FALSE(pinging());
        EXPECT_TRUE(app.state().with_lock([](StateInner& s) { return s.probe_history.empty(); }));
        EXPECT_EQ(test::log_count(app.state(), "[app] latency pass: the probe core exited at start"),
                  c.exit_lines);
    }
}

TEST_F(LatencyPass, APassAskedForDuringAPassReturnsAtOnce) {
    auto& app = app_with({{"listen_after_ms", 800}});
    store(subscription({server("aaaaaaaaaaaa", "{}")}));
    test::IoThreads io;
    auto first = io.spawn([&] { return engine::run_probe_pass(app.created.state); });
    ASSERT_TRUE(test::wait_for([&] { return pinging(); }));

    // No time limit of its own: under load a tight one threw while both passes still ran on
    // this frame. That it returned without a pass of its own shows in what it published.
    io.run([&] { return engine::run_probe_pass(app.created.state); });
    EXPECT_EQ(app.hooks->publications(), 1);
    EXPECT_TRUE(pings().empty());

    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(app.hooks->publications(), 2);
    EXPECT_EQ(pings().size(), 2u);
}

// A pass that fails halfway (here the page's event channel throws) still stops its probe
// core and clears `pinging` before the error leaves it.
TEST_F(LatencyPass, APassThatFailsStopsItsCoreAndClearsPinging) {
    struct ThrowingHooks : test::RecordingHooks {
        Result<void> emit_event(AppState&, std::string_view, const json::Value&) override {
            throw std::runtime_error("the page went away");
        }
    };
    AppState::Init init;
    init.data_dir = box_ / "data";
    init.core_dir = test::fake_core_dir(box_, json::Value::object());
    init.settings = default_settings();
    init.log_ring = std::make_shared<LogBuffer>();
    init.hooks = std::make_shared<ThrowingHooks>();
    init.subscription = subscription({server("aaaaaaaaaaaa", "{}"), server("bbbbbbbbbbbb", "{}")});
    auto created = AppState::create(std::move(init));

    EXPECT_THROW(test::run_to_end([&] { return engine::run_probe_pass(created.state); }),
                 std::runtime_error);
    EXPECT_FALSE(created.state->with_lock([](StateInner& s) { return s.pinging; }));
    // ... and the page is told: the pass's start and its end.
    EXPECT_EQ(static_cast<test::RecordingHooks&>(created.state->hooks()).publications(), 2);
    auto seen = test::fake_core_seen(created.state->core_dir);
    ASSERT_TRUE(seen.is_object());
    auto config = json::parse(seen["stdin"].get<std::string>()).value();
    auto port = config["inbounds"][0]["port"].get<std::uint16_t>();
    EXPECT_FALSE(platform::loopback_connects(port, 1s));
}

}  // namespace
}  // namespace ombrel::engine
