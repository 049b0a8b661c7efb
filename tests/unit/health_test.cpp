/*
 * Unit tests for probe history, health grading, server choice, server labels and the kill-switch
 * rule. The helpers build servers and feed sample lists through record_probe in order, so each
 * test sees the same trimming as real probing. Health is compared as {grade, median}: grade 0 is
 * mostly answered, 1 is never probed, 2 is partly answered and 3 is never answered. choose_server
 * is checked against one shared subscription and history across group, tried-list and explicit-id
 * cases.
 */
#include <gtest/gtest.h>

#include "engine/health.h"

#include "state/state.h"
#include "support/app_state.h"
#include "support/sandbox.h"

namespace ombrel::engine {
namespace {

using namespace state;
using namespace store;

// An unanswered probe, counted in the history but giving no latency.
constexpr ProbeSample kNo = std::nullopt;

// The remark and protocol set here are what server_label joins in the label test.
Server server(std::string id, std::string country = "DE", bool lte = false) {
    Server s;
    s.id = std::move(id);
    s.remark = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Frankfurt " + s.id;
    s.name = "Frankfurt " + s.id;
    s.country = std::move(country);
    s.lte = lte;
    s.protocol = "REALITY";
    return s;
}

// Samples go in oldest first, so anything past the history length drops the earliest ones.
ProbeHistory history_of(
    const std::vector<std::pair<std::string, std::vector<ProbeSample>>>& entries) {
    ProbeHistory history;
    for (const auto& [id, samples] : entries)
        for (auto sample : samples) record_probe(history, id, sample);
    return history;
}

// The median is the answered sample at index count/2 after sorting: for 80 100 120 that is index
// 1, giving 100.
TEST(Health, GradeAndMedianFollowTheAnsweredShare) {
    struct Case {
        std::vector<ProbeSample> samples;
        Health expected;
    } cases[] = {
        {{120, 80, kNo, 100}, {0, 100}},  // 3 of 4 answered: exactly three quarters
        {{50, kNo, kNo, 70}, {2, 70}},    // 2 of 4: the upper middle of 50, 70
        {{kNo, 5}, {2, 5}},
        {{40, 10, 30, 20}, {0, 30}},  // all answered, even count: index 2 of 10 20 30 40
        {{300}, {0, 300}},
        {{kNo, kNo, kNo, kNo, kNo, kNo}, {3, 0}},
        {{kNo, kNo, kNo, kNo, kNo, kNo, 90}, {2, 90}},  // the oldest "no" fell out: 1 of 6
    };
    // Each case uses a fresh history, so no samples carry over between cases.
    for (const auto& c : cases) {
        ProbeHistory history = history_of({{"a", c.samples}});
        EXPECT_EQ(server_health(history, server("a")), c.expected) << c.samples.size();
    }
    // No history, only another server's history, and an empty queue all read as never probed:
    // grade 1, median 0.
    EXPECT_EQ(server_health({}, server("a")), (Health{1, 0}));
    EXPECT_EQ(server_health(history_of({{"b", {10}}}), server("a")), (Health{1, 0}));
    EXPECT_EQ(server_health(ProbeHistory{{"a", {}}}, server("a")), (Health{1, 0}));
}

// Seven samples 1..7 leave 2..7, which shows the kept length is six.
TEST(Health, HistoryKeepsTheSixNewestSamplesPerServer) {
    ProbeHistory history;
    for (std::uint32_t ms = 1; ms <= 7; ++ms) record_probe(history, "a", ms);
    record_probe(history, "b", kNo);
    EXPECT_EQ(history.at("a"), (ProbeQueue{2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(history.at("b"), (ProbeQueue{kNo}));
    // Twenty more unanswered samples still leave exactly six, so unanswered ones are trimmed the
    // same way.
    for (int i = 0; i < 20; ++i) record_probe(history, "a", kNo);
    EXPECT_EQ(history.at("a").size(), kProbeHistoryLength);
}

// Order of preference: grade 0 first, then never probed, then grade 2, then grade 3. Equal grades
// go to the lower median, as with lte-2 at 100 over lte-1 at 200, and otherwise to the earlier
// server in the list.
TEST(Health, ChooseServerTakesTheHealthiestOfTheGroup) {
    Subscription sub;
    sub.servers = {server("de-new"),
                   server("de-ok"),
                   server("de-flaky"),
                   server("ru-1", "RU"),
                   server("lte-1", "RU", true),
                   server("lte-2", "LTE", true),
                   server("odd", "LTE"),
                   server("de-new2")};
    ProbeHistory history = history_of({
        {"de-ok", {300, 310, kNo, 290}},    // grade 0
        {"de-flaky", {50, kNo, kNo, kNo}},  // grade 2
        {"ru-1", {kNo, kNo}},               // grade 3
        {"lte-1", {200}},
        {"lte-2", {100}},
    });
    using Ids = std::vector<std::string>;
    using Opt = std::optional<std::string>;
    // No group or "*" means every server without the LTE flag. "LTE" means only flagged servers.
    // Any other group is an exact, case-sensitive country match that excludes flagged servers. Ids
    // in tried are skipped.
    struct Case {
        Opt id, group;
        Ids tried;
        Opt expected;
    } cases[] = {
        {{}, {}, {}, "de-ok"},  // healthy 300 ms over never probed
        {{}, "*", {}, "de-ok"},
        {{}, "DE", {"de-ok"}, "de-new"},  // never probed over unstable; the first of equals
        {{}, "DE", {"de-ok", "de-new"}, "de-new2"},
        {{}, "DE", {"de-ok", "de-new", "de-new2"}, "de-flaky"},
        {{}, "DE", {"de-ok", "de-new", "de-new2", "de-flaky"}, {}},
        {{}, "RU", {}, "ru-1"},  // a country group never yields an LTE server
        {{}, "ru", {}, {}},      // country codes match exactly
        {{}, "LTE", {}, "lte-2"},
        {{}, "LTE", {"lte-2"}, "lte-1"},
        {{}, "lte", {}, {}},                  // a country code: no LTE server, no case folding
        {{}, "LTE", {"lte-2", "lte-1"}, {}},  // "odd" has the country text but no LTE flag
        {{}, "*", {"de-new", "de-ok", "de-flaky", "ru-1", "odd", "de-new2"}, {}},  // no LTE
        {"lte-1", "DE", {"lte-1"}, "lte-1"},  // an id is taken as it is
        {"gone", {}, {}, {}},
    };
    // The case fields print on failure so the failing row can be found.
    for (const auto& c : cases)
        EXPECT_EQ(choose_server(sub, history, c.id, c.group, c.tried), c.expected)
            << c.id.value_or("-") << " " << c.group.value_or("-") << " " << c.tried.size();

    // Without a subscription nothing is chosen, even when an explicit id is given.
    EXPECT_EQ(choose_server(std::nullopt, history, {}, {}, {}), std::nullopt);
    EXPECT_EQ(choose_server(std::nullopt, history, "de-ok", {}, {}), std::nullopt);
    // An empty server list yields nothing even for "*".
    EXPECT_EQ(choose_server(Subscription{}, history, {}, "*", {}), std::nullopt);
}

// The label is the remark followed by the protocol in brackets. An unknown id, or no subscription,
// gives the bare id as the label and an empty name.
TEST(Health, LabelAndNameOfAServer) {
    Subscription sub;
    sub.servers = {server("a1")};
    EXPECT_EQ(server_label(sub, "a1"), "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Frankfurt a1 (REALITY)");
    EXPECT_EQ(server_name(sub, "a1"), "Frankfurt a1");
    EXPECT_EQ(server_label(sub, "zz"), "zz");
    EXPECT_EQ(server_name(sub, "zz"), "");
    EXPECT_EQ(server_label(std::nullopt, "a1"), "a1");
    EXPECT_EQ(server_name(std::nullopt, "a1"), "");
}

// The switch holds only when the mode is exactly "tun", the switch is on, and a block is kept or
// may be in force. An unknown tunnel without that flag does not count.
TEST(Health, KillSwitchHoldsOnlyInTunModeWhileABlockMayBeInForce) {
    enum class Held { block, unknown_block, unknown, nothing };
    struct Case {
        const char* mode;
        bool kill_switch;
        Held held;
        bool expected;
    } cases[] = {
        {"tun", true, Held::block, true},       {"tun", true, Held::unknown_block, true},
        {"tun", true, Held::unknown, false},    {"tun", true, Held::nothing, false},
        {"tun", false, Held::block, false},     {"proxy", true, Held::block, false},
        {"TUN", true, Held::block, false},
    };
    // The app gets a directory of its own from the sandbox.
    test::Sandbox box;
    auto app = test::make_test_app(box.path());
    for (const auto& c : cases) {
        // The tunnel state is reset on every case, so no case sees the previous one's state.
        switch (c.held) {
            case Held::block: test::set_tunnel(app.state(), state::BlockKept{}); break;
            case Held::unknown_block: test::set_tunnel(app.state(), state::TunnelUnknown{true, false}); break;
            case Held::unknown: test::set_tunnel(app.state(), state::TunnelUnknown{}); break;
            case Held::nothing: test::set_tunnel(app.state(), state::NothingHeld{}); break;
        }
        // Settings are written and read under the same lock, so the check sees this case's mode
        // and switch.
        const bool holds = app.state().with_lock([&](state::StateInner& s) {
            s.settings.mode = c.mode;
            s.settings.kill_switch = c.kill_switch;
            return kill_switch_should_hold(s);
        });
        EXPECT_EQ(holds, c.expected) << c.mode << c.kill_switch << static_cast<int>(c.held);
    }
}

}  // namespace
}  // namespace ombrel::engine
