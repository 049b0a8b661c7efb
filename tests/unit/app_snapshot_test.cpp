// The page's snapshot of the states that matter, against golden texts (tests/fixtures/
// snapshots), and its derived keys: the masked link, the newest pings, the unstable servers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/snapshot.h"
#include "engine/health.h"
#include "ombrel/platform/files.h"
#include "store/log.h"
#include "support/app_state.h"
#include "support/sample_subscription.h"
#include "support/sandbox.h"

namespace ombrel::app {
namespace {

using state::StateInner;
using state::Status;

// Copies the first sample server and changes its id, names, country, protocol and LTE flag, so the
// snapshot lists two distinct servers and one of them is marked LTE; the pinging case probes both
// ids.
store::Subscription two_servers() {
    auto sub = test::sample_subscription("https://panel.example/api/sub/AbCdEfGh1234");
    store::Server lte = sub.servers[0];
    lte.id = "ba9876543210";
    lte.remark = "LTE Moscow";
    lte.name = "Moscow";
    lte.country = "RU";
    lte.lte = true;
    lte.protocol = "VLESS";
    sub.servers.push_back(lte);
    return sub;
}

// A missing fixture reads as an empty string, so the comparison below fails with a visible
// difference rather than stopping the test.
std::string golden(const std::string& name) {
    auto text = platform::read_file(test::fixtures_dir() / "snapshots" / name);
    return text ? *text : std::string();
}

// Each case builds a fresh state in its own sandbox with a fixed device, version and settings, so
// only the case's change alters the text compared with its golden file.
TEST(UiSnapshot, MatchesTheGoldenTextOfEachState) {
    struct Case {
        const char* golden;
        bool subscription;
        std::function<void(StateInner&)> change;
        // Only the blocked error case sets this, and the record is set before the lock below is
        // taken.
        bool block_kept = false;  // the tunnel record keeps a block
    } cases[] = {
        {"first_start.json", false, [](StateInner&) {}},
        {"subscription_idle.json", true,
         [](StateInner& s) {
             // Two samples for one server: the snapshot's ping for it is the newest, 52, as the
             // pings test below checks.
             engine::record_probe(s.probe_history, "0123456789ab", 48u);
             engine::record_probe(s.probe_history, "0123456789ab", 52u);
             s.settings.lang = "ru";
             s.settings.last_server = "0123456789ab";
         }},
        {"connecting.json", true,
         [](StateInner& s) {
             s.status = Status::Connecting;
             s.server_id = "0123456789ab";
         }},
        {"on_proxy.json", true,
         [](StateInner& s) {
             s.status = Status::On;
             s.server_id = "0123456789ab";
             s.since = 1700000123000;
             s.exit = store::ExitInfo{"203.0.113.7", "DE", "Berlin", 52.52, 13.405};
             s.home = store::ExitInfo{"198.51.100.2", "RU", "Moscow", 55.75, 37.62};
             s.proxy_port = 17809;
             // A backup whose enable value is 0 still counts as a backup: the user had no proxy on
             // before ours was set.
             s.settings.proxy_backup = store::ProxyBackup{0, std::nullopt, std::nullopt, std::nullopt, {}};
             engine::record_probe(s.probe_history, "0123456789ab", 40u);
         }},
        {"on_tun_kill_switch.json", true,
         [](StateInner& s) {
             s.status = Status::On;
             s.server_id = "ba9876543210";
             s.since = 1700000456000;
             s.settings.mode = "tun";
             s.settings.kill_switch = true;
             s.service = {{"installed", true}, {"outdated", false}, {"version", "0.1.2"}};
         }},
        {"error_blocked.json", true,
         [](StateInner& s) {
             s.status = Status::Error;
             s.error = "server_unreachable";
             s.server_id = "0123456789ab";
             s.settings.kill_switch = true;
             // An empty sample records a probe that got no answer.
             engine::record_probe(s.probe_history, "0123456789ab", std::nullopt);
         },
         true},
        {"pinging.json", true,
         [](StateInner& s) {
             s.pinging = true;
             engine::record_probe(s.probe_history, "0123456789ab", 61u);
             // One server answered and the other stayed silent, so the pings show a number for one
             // id and null for the other.
             engine::record_probe(s.probe_history, "ba9876543210", std::nullopt);
         }},
        {"update_found.json", false,
         [](StateInner& s) {
             s.update = json::Value{{"notes", "Faster connects"}, {"version", "0.3.0"}};
             s.updating = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        test::Sandbox sandbox;
        state::AppState::Init init;
        init.data_dir = sandbox.path();
        init.device = store::DeviceInfo{"0123456789abcdef0123456789abcdef", "10.0.19045", "TEST-PC"};
        init.version = "0.2.11";
        init.log_ring = std::make_shared<store::LogBuffer>();
        init.settings = store::default_settings();
        init.hooks = std::make_shared<test::RecordingHooks>();
        auto created = state::AppState::create(std::move(init));
        state::AppState& app = *created.state;
        if (c.block_kept) test::set_tunnel(app, state::BlockKept{});
        app.with_lock([&](StateInner& s) {
            // The subscription is set before the case's change, so changes that pick a server id
            // refer to servers already present.
            if (c.subscription) s.subscription = two_servers();
            c.change(s);
        });
        // The trailing newline matches the last line of the fixture files.
        std::string text = json::to_pretty(ui_snapshot(app)) + "\n";
        // With this variable set, the fixtures are rewritten from the current output and the
        // comparison is skipped.
        if (std::getenv("OMBREL_WRITE_GOLDEN")) {
            std::ofstream(test::fixtures_dir() / "snapshots" / c.golden, std::ios::binary) << text;
            continue;
        }
        EXPECT_EQ(text, golden(c.golden));
    }
}

// Only the segment after the last slash is masked: up to 8 characters stay whole, longer ones keep
// the first and last 4 characters around six dots; for example 123456789 has 9 characters and
// becomes 1234, six dots, 6789.
TEST(UiSnapshot, MasksTheLastSegmentOfTheLinkByCharacters) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://p.example/sub/12345678", "https://p.example/sub/12345678"},
        {"https://p.example/sub/123456789", "https://p.example/sub/1234••••••6789"},
        {"https://p.example/sub/abcdefghijklmnopqrstuvwxyz", "https://p.example/sub/abcd••••••wxyz"},
        {"https://p.example/sub/", "https://p.example/sub/"},
        {"no-slash-at-all-here", "no-slash-at-all-here"},
        // Cyrillic: two bytes a character, cut between characters.
        {"https://p.example/ключподписки", "https://p.example/ключ••••••иски"},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_subscription_url(c.url), c.shown) << c.url;
}

// The cases' comments compare answered samples times four against all samples times three: b has 2
// of 3, 8 < 9, and is unstable, while a has 3 of 4, 12 against 12, and is not; a server that never
// answered is not listed.
TEST(UiSnapshot, PingsShowTheNewestSampleAndUnstableTheSometimesSilent) {
    test::Sandbox sandbox;
    auto app = test::make_test_app(sandbox.path());
    using Samples = std::vector<std::optional<std::uint32_t>>;
    struct Case {
        const char* id;
        Samples samples;
        bool unstable;
    } cases[] = {
        {"a3of4", {10u, 20u, std::nullopt, 30u}, false},  // 12 is not below 12
        {"b2of3", {10u, std::nullopt, 30u}, true},        // 8 < 9
        {"c0of2", {std::nullopt, std::nullopt}, false},   // never answered
        {"d1of1", {10u}, false},
        {"e_last_silent", {10u, 11u, 12u, std::nullopt}, false},
    };
    // Samples go in under one lock in the listed order, so the last one in each list is the
    // newest.
    app.state().with_lock([&](StateInner& s) {
        for (const Case& c : cases)
            for (const auto& sample : c.samples) engine::record_probe(s.probe_history, c.id, sample);
    });
    json::Value snapshot = ui_snapshot(app.state());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const json::Value& newest = snapshot["pings"][c.id];
        // A silent newest sample shows as null even when earlier samples answered.
        if (c.samples.back()) {
            EXPECT_EQ(newest, *c.samples.back());
        } else {
            EXPECT_TRUE(newest.is_null());
        }
        bool listed = false;
        for (const auto& id : snapshot["unstable"]) listed = listed || id == c.id;
        EXPECT_EQ(listed, c.unstable);
    }
    // With no subscription there is no best server to pick.
    EXPECT_TRUE(snapshot["best"].is_null());  // no subscription
}

}  // namespace
}  // namespace ombrel::app
