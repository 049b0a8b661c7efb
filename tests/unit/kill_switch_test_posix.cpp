// The kill switch through the recording engine (the Linux stand-in of WFP): the filter set
// it arms, how the block follows a new adapter, and that a tunnel restart never leaves the
// machine without a block, not even when it fails.
#include "kill_switch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "kill_switch_filters.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/wfp_recorder.h"
#include "support/filter_set_text.h"
#include "support/service_sandbox.h"
#include "tunnel.h"

namespace ombrel::service {
namespace {

using namespace std::chrono_literals;
using platform::wfp::FilterSet;
using platform::wfp::recorded_filter_sets;

// The sets in force, oldest engine first, as text for readable failures.
std::vector<std::string> in_force() {
    std::vector<std::string> out;
    for (const FilterSet& set : recorded_filter_sets()) out.push_back(test::filter_set_text(set));
    return out;
}

std::vector<std::string> only(const FilterSet& set) {
    return {test::filter_set_text(set)};
}

TEST(KillSwitch, ArmsTheSetForTheAdapterAndFollowsItToANewOne) {
    test::Sandbox dir;
    const std::string program = platform::path_to_utf8(dir.write("sing-box", ""));
    std::optional<std::uint64_t> luid;
    auto lookup = [&] { return luid; };

    auto absent = arm_kill_switch(lookup, {program});
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "tunnel adapter not found");
    EXPECT_TRUE(in_force().empty());

    luid = 7;
    {
        auto engine = arm_kill_switch(lookup, {program});
        ASSERT_TRUE(engine) << engine.error();
        EXPECT_EQ(in_force(), only(kill_switch_filters(7, {program})));

        luid = 9;
        ASSERT_TRUE(engine->follow_adapter());
        EXPECT_EQ(in_force(), only(kill_switch_filters(9, {program})));

        // No adapter to aim at: the block stays where it was.
        luid.reset();
        auto r = engine->follow_adapter();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "tunnel adapter not found");
        EXPECT_EQ(in_force(), only(kill_switch_filters(9, {program})));
    }
    EXPECT_TRUE(in_force().empty());
}

// A tunnel with the fake sing-box and the recording engine. The adapter exists while the
// sing-box started last runs; each run makes it anew, with the run's number as its LUID.
// Every adapter lookup and every pause of the tunnel, and a watcher thread in between,
// count the moments at which no block was in force.
class BlockRig {
  public:
    TunnelHooks hooks() {
        return TunnelHooks{
            [this] { return adapter().has_value(); },
            [this] { return arm_kill_switch([this] { return adapter(); }, {program()}); },
            [this](std::chrono::milliseconds) {
                note_moment();
                // Roomy: a loaded machine may take a while to start the fake.
                std::this_thread::sleep_for(50ms);
            },
        };
    }
    ~BlockRig() { tunnel.close(); }

    std::optional<std::uint64_t> adapter() {
        note_moment();
        if (on_lookup) on_lookup();
        if (!box.singbox_up()) return std::nullopt;
        const std::uint64_t run = box.runs().size();
        if (run > last_run_with_adapter) return std::nullopt;
        return run;
    }
    std::string program() const {
        return platform::path_to_utf8(box.install_dir() / platform::exe_name("sing-box"));
    }
    // The one set in force, aimed at the adapter of this run of sing-box.
    std::vector<std::string> block_of_run(std::uint64_t run) const {
        return only(kill_switch_filters(run, {program()}));
    }

    // Runs a start; when a block is in force already, the watcher looks on.
    Result<void> start(std::uint64_t session, std::uint16_t port) {
        StartParams p;
        p.socks_port = port;
        p.kill_switch = true;
        watching = !recorded_filter_sets().empty();
        std::jthread watcher([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                note_moment();
                std::this_thread::sleep_for(200us);
            }
        });
        auto r = tunnel.start(session, p);
        watcher.request_stop();
        watcher.join();
        note_moment();
        watching = false;
        return r;
    }

    bool running() { return tunnel.status().running; }

    test::ServiceSandbox box;
    std::function<void()> on_lookup;
    // Later runs of sing-box make no adapter.
    std::uint64_t last_run_with_adapter = UINT64_MAX;
    std::atomic<bool> watching{false};
    std::atomic<int> gaps{0};
    Tunnel tunnel{hooks()};

  private:
    void note_moment() {
        if (watching && recorded_filter_sets().empty()) ++gaps;
    }
};

TEST(KillSwitchRestart, TheBlockNeverLapsesAndAFailedRestartKeepsItAndSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(BlockRig&)> before_restart;
        std::string error;  // "" for success; a prefix of the error otherwise
        std::uint64_t aimed_at_run;
        bool singbox_runs;
    };
    const std::vector<Case> cases = {
        {"restart succeeds", [](BlockRig&) {}, "", 2, true},
        {"sing-box ends before its adapter is up",
         [](BlockRig& rig) {
             rig.box.control("exit=3");
             rig.last_run_with_adapter = 1;
         },
         "tun_failed", 1, false},
        {"the configuration cannot be written",
         [](BlockRig& rig) {
             std::filesystem::remove(rig.box.install_dir() / "sing-box.json");
             std::filesystem::create_directory(rig.box.install_dir() / "sing-box.json");
         },
         "write config: ", 1, false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockRig rig;
        ASSERT_TRUE(rig.start(1, 2000));
        ASSERT_EQ(in_force(), rig.block_of_run(1));

        c.before_restart(rig);
        auto r = rig.start(2, 3000);
        EXPECT_EQ(rig.gaps.load(), 0);
        EXPECT_EQ(in_force(), rig.block_of_run(c.aimed_at_run));
        EXPECT_EQ(rig.running(), c.singbox_runs);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(rig.box.logged("tunnel up on SOCKS 127.0.0.1:3000, kill switch on"));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        EXPECT_TRUE(
            rig.box.logged("tunnel start failed; kill switch keeps traffic blocked: " + r.error()));
        EXPECT_FALSE(rig.box.logged("tunnel up on SOCKS 127.0.0.1:3000, kill switch on"));
    }
    EXPECT_TRUE(in_force().empty());
}

TEST(KillSwitchRestart, ABlockThatCannotFollowTheNewAdapterStaysUntilTheSameStartAgain) {
    BlockRig rig;
    const auto exe = rig.box.install_dir() / platform::exe_name("sing-box");
    const auto away = rig.box.install_dir() / "sing-box.away";
    ASSERT_TRUE(rig.start(1, 2000));
    // The program that the new filters allow is gone once the new adapter is up, so the
    // block cannot move to it.
    rig.on_lookup = [&] {
        if (rig.box.runs().size() == 2 && rig.box.singbox_up() && std::filesystem::exists(exe))
            std::filesystem::rename(exe, away);
    };
    auto r = rig.start(2, 3000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "app id: 0x00000002");
    EXPECT_EQ(in_force(), rig.block_of_run(1));
    EXPECT_TRUE(rig.running());
    EXPECT_TRUE(rig.box.logged(
        "tunnel start failed; kill switch keeps traffic blocked: app id: 0x00000002"));

    rig.on_lookup = nullptr;
    std::filesystem::rename(away, exe);
    ASSERT_TRUE(rig.start(3, 3000));
    EXPECT_EQ(in_force(), rig.block_of_run(2));
    EXPECT_EQ(rig.box.runs().size(), 2u);  // sing-box was not started again
    EXPECT_EQ(rig.gaps.load(), 0);
}

}  // namespace
}  // namespace ombrel::service
