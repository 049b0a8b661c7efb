#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/persist.h"
#include "state/state.h"
#include "store/atomic_file.h"
#include "store/settings_file.h"
#include "support/app_state.h"
#include "support/sandbox.h"

namespace ombrel::state {
namespace {

using namespace store;

using engine::persist_settings;

namespace asio = boost::asio;

TEST(AppState, AFreshStateIsOffWithTheServiceNotInstalled) {
    test::Sandbox box;
    auto app = test::make_test_app(box.path());
    app.state().with_lock([](StateInner& s) {
        EXPECT_EQ(s.status, Status::Off);
        EXPECT_FALSE(shows_block(s));
        EXPECT_FALSE(s.since || s.server_id || s.exit || s.error || s.proxy_taken);
        EXPECT_FALSE(s.core_child || s.pending_core || s.tunnel.session() || s.proxy_port);
        EXPECT_FALSE(s.home || s.update || s.subscription);
        EXPECT_TRUE(json::strictly_equal(s.service, json::parse(R"({"installed":false})").value()));
        EXPECT_TRUE(s.probe_history.empty());
        EXPECT_EQ(s.generation, 0u);
        EXPECT_FALSE(s.pinging || s.updating);
        // Nothing has been asked of the service yet.
        EXPECT_TRUE(s.tunnel.unknown());
        EXPECT_EQ(s.settings, default_settings());
    });
    EXPECT_FALSE(app.state().with_tray_items([](auto& items) { return items.has_value(); }));
    EXPECT_EQ(status_text(Status::Off), "off");
    EXPECT_EQ(status_text(Status::Connecting), "connecting");
    EXPECT_EQ(status_text(Status::On), "on");
    EXPECT_EQ(status_text(Status::Error), "error");
}

TEST(AppState, TheLockIsMarkedOnlyOnTheThreadThatHoldsIt) {
    test::Sandbox box;
    auto app = test::make_test_app(box.path());
    EXPECT_FALSE(state_lock_held_here());
    bool elsewhere = true;
    auto generation = app.state().with_lock([&](StateInner& s) {
        EXPECT_TRUE(state_lock_held_here());
        std::jthread([&] { elsewhere = state_lock_held_here(); }).join();
        return ++s.generation;
    });
    EXPECT_EQ(generation, 1u);
    EXPECT_FALSE(elsewhere);
    EXPECT_FALSE(state_lock_held_here());
    // An exception leaves the lock released and unmarked.
    EXPECT_THROW(app.state().with_lock([](StateInner&) -> int { throw 1; }), int);
    EXPECT_FALSE(state_lock_held_here());
    EXPECT_EQ(app.state().with_lock([](StateInner& s) { return s.generation; }), 1u);
}

// Throws instead of aborting, so each violation is seen and nothing runs on under the lock.
struct Violation {
    std::string helper;
};
void throw_violation(const char* helper) {
    throw Violation{helper};
}

TEST(AppState, SelfLockingHelpersCalledUnderTheLockAreReported) {
    test::Sandbox box;
    auto app = test::make_test_app(box.path());
    AppState& state = app.state();
    auto previous = set_state_lock_violation_handler(throw_violation);
    struct Case {
        const char* helper;
        std::function<void()> call;
    } cases[] = {
        {"with_lock", [&] { state.with_lock([](StateInner&) {}); }},
        {"publish_state", [&] { publish_state(state); }},
        {"notify", [&] { notify(state, notice::Expired{}); }},
        {"emit_event", [&] { (void)emit_event(state, "ping", json::Value()); }},
        {"persist_settings", [&] { persist_settings(state); }},
        {"write_file_atomic", [&] { (void)write_file_atomic(box / "x.json", "x"); }},
        {"lock_file_saves", [&] { auto saves = lock_file_saves(box / "x.json"); }},
    };
    for (const auto& c : cases) {
        std::string reported;
        try {
            state.with_lock([&](StateInner&) { c.call(); });
        } catch (const Violation& v) {
            reported = v.helper;
        }
        EXPECT_EQ(reported, c.helper);
        // The same call with the lock released is fine.
        if (std::string(c.helper) != "with_lock") {
            EXPECT_NO_THROW(c.call()) << c.helper;
        }
    }
    set_state_lock_violation_handler(previous);
    EXPECT_EQ(app.hooks->publications(), 1);
    EXPECT_EQ(app.hooks->notices().size(), 1u);
    EXPECT_EQ(app.hooks->events().size(), 1u);
}

TEST(AppState, HooksReceiveWhatTheHelpersPass) {
    test::Sandbox box;
    auto app = test::make_test_app(box.path());
    publish_state(app.state());
    notify(app.state(), notice::Failover{"A", "B"});
    EXPECT_TRUE(emit_event(app.state(), "ping", json::parse(R"({"id":"x","ms":null})").value()));
    EXPECT_EQ(app.hooks->publications(), 1);
    auto notices = app.hooks->notices();
    ASSERT_EQ(notices.size(), 1u);
    auto* failover = std::get_if<notice::Failover>(&notices[0]);
    ASSERT_TRUE(failover);
    EXPECT_EQ(failover->from, "A");
    EXPECT_EQ(failover->to, "B");
    ASSERT_EQ(app.hooks->events().size(), 1u);
    EXPECT_EQ(app.hooks->events()[0].first, "ping");
}

TEST(Presence, EqualityKeepsNumberKindsApart) {
    auto v = [](const char* text) -> Presence { return json::parse(text).value(); };
    struct Case {
        Presence a, b;
        bool same;
    } cases[] = {
        {std::nullopt, std::nullopt, true},
        {std::nullopt, v("null"), false},
        {v("1"), v("1.0"), false},
        {json::Value(1), json::Value(1u), true},
        {v("-1"), v("-1.0"), false},
        {v(R"({"a":[1,{"b":"c"}]})"), v(R"({"a":[1,{"b":"c"}]})"), true},
        {v(R"({"a":[1,{"b":"c"}]})"), v(R"({"a":[1.0,{"b":"c"}]})"), false},
        {v(R"({"a":1})"), v(R"({"a":1,"b":1})"), false},
        {v(R"(["x"])"), v(R"(["y"])"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_presence(c.a, c.b), c.same)
            << (c.a ? c.a->dump() : "none") << " vs " << (c.b ? c.b->dump() : "none");
        EXPECT_EQ(same_presence(c.b, c.a), c.same);
    }
}

TEST(Presence, TheStatesChannelStartsSeenAndWakesOnlyForADifferentActivity) {
    test::Sandbox box;
    auto app = test::make_test_app(box.path());
    asio::io_context io;
    std::optional<bool> woke;
    auto wait = [&] {
        woke.reset();
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> { woke = co_await app.created.presence_rx.changed(); },
            asio::detached);
        io.restart();
        io.poll();
    };
    wait();
    EXPECT_FALSE(woke);  // the initial none counts as seen
    app.state().presence_tx.send(std::nullopt);
    io.poll();
    EXPECT_FALSE(woke);
    app.state().presence_tx.send(json::Value(1));
    io.poll();
    EXPECT_EQ(woke, true);
    EXPECT_EQ(app.created.presence_rx.latest(), Presence(json::Value(1)));
    wait();
    app.state().presence_tx.send(json::Value(1u));  // the same number
    io.poll();
    EXPECT_FALSE(woke);
    app.state().presence_tx.send(json::Value(1.0));  // another kind of number
    io.poll();
    EXPECT_EQ(woke, true);
}

TEST(AppState, FailoverRequestsReachTheLoopUntilTheStateIsGone) {
    test::Sandbox box;
    auto app = test::make_test_app(box.path());
    auto rx = std::move(app.created.failover_rx);
    std::jthread([&] { app.state().failover_tx.send({7, "0123456789ab"}); }).join();
    asio::io_context io;
    std::vector<FailoverRequest> received;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto request = co_await rx.receive()) received.push_back(*request);
            ended = true;
        },
        asio::detached);
    io.poll();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].generation, 7u);
    EXPECT_EQ(received[0].server_id, "0123456789ab");
    EXPECT_FALSE(ended);
    app.created.state.reset();  // the state, and with it the sender, goes away
    io.poll();
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ombrel::state
