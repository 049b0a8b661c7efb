// The record of the service's tunnel: each step from each state it is taken in, and what the
// page shows of the record.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "state/state.h"
#include "support/app_state.h"
#include "support/fake_service.h"
#include "support/sandbox.h"
#include "svc/service_client.h"

// A row names only what it expects besides the defaults, which GCC 12 would report member by
// member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ombrel::state {
namespace {

// The pipe of a kept session, to a stand-in that only accepts it: the record keeps the
// session and hands it back, and no step writes on it.
struct Pipes {
    test::Sandbox box;
    test::ScopedEnv dir{"OMBREL_PIPE_DIR", box.path().string()};
    test::TrustedServicePipe trusted;
    test::FakeService service{[](const std::string&, int) { return test::FakeService::Answer{}; }};
};

svc::TunSession session(bool kill_switch, std::string name = "run-7") {
    auto connection = svc::connect_pipe();
    EXPECT_TRUE(connection.ok()) << connection.error();
    return svc::TunSession{{17808, kill_switch, {}, {}}, std::move(*connection), std::move(name)};
}

const char* kind(const TunnelRecord& record) {
    static const char* const kinds[] = {"nothing", "owned", "block", "unknown"};
    return kinds[record.held().index()];
}

TEST(TunnelRecord, EachStepLeavesWhatTheServiceMayHold) {
    using Held = TunnelRecord::Held;
    using Step = std::function<void(StateInner&, const TunnelLane&)>;
    // What the record ends as: its state, whether a block may be in force, the kept block's
    // name, and whether an unknown keeps a block it turns out to hold.
    struct End {
        std::string kind;
        bool may_block = false;
        std::string block;
        bool keeps = false;
        bool operator==(const End&) const = default;
    };
    struct Case {
        const char* name;
        std::function<Held()> before;
        Step step;
        End end;
        // What the step handed back: the session it took out or let go of ("": none).
        std::string handed = "";
    };
    std::string handed;
    // Nothing was sent after all.
    const Step put_back = [](StateInner& s, const TunnelLane& lane) {
        put_tunnel_back(s, lane, take_tunnel(s, lane, true));
    };
    const auto let_go = [&](bool keep) {
        return [&handed, keep](StateInner& s, const TunnelLane& lane) {
            if (auto left = let_go_of_tunnel(s, lane, keep)) handed = left->tunnel;
        };
    };
    const auto owned = [](bool kill_switch) {
        return [kill_switch] { return Held{TunnelOwned{session(kill_switch)}}; };
    };
    const auto unknown = [](bool block, bool keep) {
        return [block, keep] { return Held{TunnelUnknown{block, keep}}; };
    };
    const auto kept = [] { return Held{BlockKept{"run-3"}}; };
    const auto nothing = [] { return Held{NothingHeld{}}; };
    // The record while an exchange is under way: take_tunnel without putting anything back.
    const auto in_flight = [](bool may_arm) {
        return [may_arm](StateInner& s, const TunnelLane& lane) {
            (void)take_tunnel(s, lane, may_arm);
        };
    };

    const Case cases[] = {
        // An exchange under way: what the service will hold is not known until it answers.
        {"taken from a tunnel armed with the kill switch",
         owned(true),
         in_flight(false),
         {"unknown", true, "", false}},
        {"taken from a tunnel without it, for a start that arms it",
         owned(false),
         in_flight(true),
         {"unknown", true, "", false}},
        {"taken from nothing, for a stop",
         nothing,
         in_flight(false),
         {"unknown", false, "", false}},
        {"taken from an unknown that keeps a block",
         unknown(false, true),
         in_flight(false),
         {"unknown", false, "", true}},
        {"taken and put back", kept, put_back, {"block", true, "run-3", false}},
        {"a start carried out",
         nothing,
         [](StateInner& s, const TunnelLane& lane) { own_tunnel(s, lane, session(true)); },
         {"owned", true, "", false}},
        // The owner goes: the service keeps an armed block, and removes anything else.
        {"an armed tunnel let go of",
         owned(true),
         let_go(false),
         {"block", true, "run-7", false},
         "run-7"},
        {"a tunnel without the kill switch let go of",
         owned(false),
         let_go(true),
         {"nothing", false, "", false},
         "run-7"},
        {"a kept block held on to", kept, let_go(true), {"block", true, "run-3", false}},
        {"an unknown held on to keeps a block it may find",
         unknown(true, false),
         let_go(true),
         {"unknown", true, "", true}},
        {"nothing held on to", nothing, let_go(true), {"nothing", false, "", false}},
        {"the service holds nothing",
         kept,
         [](StateInner& s, const TunnelLane& lane) { nothing_held(s, lane); },
         {"nothing", false, "", false}},
        {"a block found and kept",
         unknown(false, true),
         [](StateInner& s, const TunnelLane& lane) { block_kept(s, lane, "prev-2"); },
         {"block", true, "prev-2", false}},
        {"an exchange that failed",
         nothing,
         [](StateInner& s, const TunnelLane& lane) { tunnel_unknown(s, lane, true, false); },
         {"unknown", true, "", false}},
    };
    Pipes pipes;
    auto app = test::make_test_app(pipes.box.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::set_tunnel(app.state(), c.before());
        handed.clear();
        const auto lane = TunnelLane::take();
        const End end = app.state().with_lock([&](StateInner& s) {
            c.step(s, lane);
            const auto* block = s.tunnel.as<BlockKept>();
            const auto* unsure = s.tunnel.as<TunnelUnknown>();
            return End{kind(s.tunnel), s.tunnel.may_block(), block ? block->tunnel : "",
                       unsure && unsure->keep_block};
        });
        EXPECT_EQ(end, c.end) << end.kind << " " << end.may_block << " " << end.block << " "
                              << end.keeps;
        EXPECT_EQ(handed, c.handed);
    }
}

// The page shows the internet blocked only for a connection that ended while a block may be
// in force; outside a connection the record's status follows the tunnel record.
TEST(TunnelRecord, WhatThePageShowsFollowsTheRecord) {
    struct Case {
        const char* name;
        Status status;
        const char* error;
        bool disconnecting;
        bool block;  // the tunnel record: a kept block, else nothing
        Status shown;
        const char* shown_error;
        bool blocked;
    };
    const Case cases[] = {
        {"off over a block", Status::Off, nullptr, false, true, Status::Error, "killswitch_active",
         true},
        {"a block shown that has gone", Status::Error, "killswitch_active", false, false,
         Status::Off, nullptr, false},
        {"an error of its own over a block", Status::Error, "server_unreachable", false, true,
         Status::Error, "server_unreachable", true},
        {"an error of its own, the block gone", Status::Error, "tun:service_timeout", false, false,
         Status::Error, "tun:service_timeout", false},
        {"on over a block", Status::On, nullptr, false, true, Status::On, nullptr, false},
        {"connecting over a block", Status::Connecting, nullptr, false, true, Status::Connecting,
         nullptr, false},
        {"a disconnect under way", Status::Off, nullptr, true, true, Status::Off, nullptr, false},
    };
    test::Sandbox box;
    auto app = test::make_test_app(box.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::set_tunnel(app.state(), NothingHeld{});
        app.state().with_lock([&](StateInner& s) {
            reset_connection_record(s);
            s.status = c.status;
            if (c.error) s.error = c.error;
            s.server_id = "a";
            s.disconnecting = c.disconnecting;
        });
        const auto lane = TunnelLane::take();
        app.state().with_lock([&](StateInner& s) {
            if (c.block)
                block_kept(s, lane, "");
            else
                nothing_held(s, lane);
            EXPECT_EQ(s.status, c.shown);
            EXPECT_EQ(s.error.value_or(""), c.shown_error ? c.shown_error : "");
            EXPECT_EQ(shows_block(s), c.blocked);
            // An ended connection that shows only a block shows no server.
            if (c.shown_error && std::string(c.shown_error) == "killswitch_active") {
                EXPECT_FALSE(s.server_id);
            }
        });
    }
}

}  // namespace
}  // namespace ombrel::state
