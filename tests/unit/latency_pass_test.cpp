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
#include "support/port_taker.h"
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

// A port of the probe core taken at each of its starts, by a program that holds it alone (the
// core cannot bind it and exits, saying so) or beside the core: every start after a loss is
// made on ports picked anew, up to three starts in all. A core that kept its ports measures
// every server; after three losses nothing is measured, rather than every server marked dead
// or another program measured in its place.
TEST_F(LatencyPass, AProbeCoreThatLosesAPortStartsAgainOnNewPortsUpToThreeTimes) {
    using Way = test::PortTaker::Way;
    struct Case {
        const char* name;
        Way way;
        int takes;
        bool measured;
    } cases[] = {
        {"held alone, at two starts", Way::alone, 2, true},
        {"held alone, at every start", Way::alone, 3, false},
        {"shared, at the first start", Way::beside, 1, true},
        {"shared, at every start", Way::beside, 3, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wine lets no second socket listen at a port, nor names the listeners' owners.
        if (c.way == Way::beside && test::under_wine()) continue;
        auto& app = app_with(json::Value::object(), "core" + std::to_string(n++));
        store(subscription({server("aaaaaaaaaaaa", "{}"), server("bbbbbbbbbbbb", "{}"),
                            server("cccccccccccc", "{}")}));
        // The second server's port: the core has bound the first when it meets it.
        test::PortTaker other("pass: core starting", c.takes, c.way, 1);
        run_pass();

        const auto taken = other.taken();
        ASSERT_EQ(taken.size(), static_cast<std::size_t>(c.takes));
        const auto lines = test::log_messages(app.state());
        const auto count = [&](const std::string& message) {
            return std::count(lines.begin(), lines.end(), "[app] latency pass: " + message);
        };
        // Each loss logged once: a port held alone is found either way, by the core's words
        // once it has exited or as held by another program while it is still exiting.
        EXPECT_TRUE(other.lost_in_order(lines, "[app] latency pass: ", "the probe core"));
        // A start beyond those taken from may lose a port of its own on a busy machine.
        for (int start = 2; start <= std::min(c.takes + 1, 3); ++start)
            EXPECT_EQ(count("the probe core starts again on new ports (start " +
                            std::to_string(start) + " of 3)"),
                      1);
        const auto starts = other.starts();
        if (c.measured) {
            // Every server twice, through a core on ports none of which was taken.
            EXPECT_EQ(pings().size(), 6u);
            for (const std::uint16_t port : starts.back())
                EXPECT_EQ(std::count(taken.begin(), taken.end(), port), 0) << port;
        } else {
            EXPECT_EQ(starts.size(), 3u);
            EXPECT_TRUE(pings().empty());
            EXPECT_TRUE(
                app.state().with_lock([](StateInner& s) { return s.probe_history.empty(); }));
            EXPECT_EQ(count("the probe core exited at start"), c.way == Way::alone ? 1 : 0);
        }
        EXPECT_FALSE(other.carried_anything());
        EXPECT_FALSE(pinging());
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
