#include "tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "ombrel/common/json.h"
#include "ombrel/platform/paths.h"
#include "singbox_config.h"
#include "support/service_sandbox.h"

namespace ombrel::service {
namespace {

using namespace std::chrono_literals;

// The machine as the tunnel sees it, scripted by each test: the adapter, the kill switch
// and the pauses, with a log of what happened in which order.
class FakeMachine {
  public:
    std::function<bool()> adapter = [] { return false; };
    std::string arm_error;  // arming fails with this text when set
    // The service's own pause: a started fake has the ten seconds of the hundred checks that
    // sing-box has to come up (or end), however busy the machine is.
    std::chrono::milliseconds pause_for{100};

    TunnelHooks hooks() {
        return TunnelHooks{
            [this] { return adapter(); },
            [this]() -> Result<WfpEngine> {
                if (!arm_error.empty()) return make_error(arm_error);
                int id = ++armed;
                note("arm " + std::to_string(id));
                return WfpEngine(Lift(this, id));
            },
            [this](std::chrono::milliseconds d) {
                EXPECT_EQ(d, 100ms);
                ++pauses;
                std::this_thread::sleep_for(pause_for);
            },
        };
    }

    // Stands for the open filtering engine: the block ends when it goes.
    class Lift {
      public:
        Lift(FakeMachine* m, int id) : m_(m), id_(id) {}
        Lift(Lift&& o) noexcept : m_(std::exchange(o.m_, nullptr)), id_(o.id_) {}
        Lift& operator=(Lift&&) = delete;
        ~Lift() {
            if (m_) m_->note("lift " + std::to_string(id_));
        }
        Result<void> follow_adapter() {
            m_->note("follow " + std::to_string(id_));
            return {};
        }

      private:
        FakeMachine* m_;
        int id_;
    };

    void note(const std::string& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
    std::vector<std::string> take_events() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    std::atomic<int> pauses{0};
    std::atomic<int> armed{0};

  private:
    std::mutex mutex;
    std::vector<std::string> events;
};

StartParams params(std::uint16_t port, bool kill_switch = false,
                   std::vector<std::string> domains = {}) {
    StartParams p;
    p.socks_port = port;
    p.kill_switch = kill_switch;
    p.direct_domains = std::move(domains);
    return p;
}

class TunnelTest : public ::testing::Test {
  protected:
    ~TunnelTest() override { tunnel.close(); }

    // The adapter exists while the fake sing-box started last runs.
    void adapter_follows_singbox() {
        machine.adapter = [this] { return box.singbox_up(); };
    }

    // The fake sing-box started last.
    std::optional<std::uint32_t> child_pid() {
        auto runs = box.runs();
        if (runs.empty()) return std::nullopt;
        return runs.back()["pid"].get<std::uint32_t>();
    }
    bool running() { return tunnel.status().running; }
    bool armed() { return tunnel.status().kill_switch; }

    test::ServiceSandbox box;
    FakeMachine machine;
    Tunnel tunnel{machine.hooks()};
};

TEST_F(TunnelTest, StartRunsSingBoxWithItsConfigurationAndLogsTheTunnel) {
    adapter_follows_singbox();
    auto p = params(17808, false, {"example.com"});
    ASSERT_TRUE(tunnel.start(7, p));

    auto runs = box.runs();
    ASSERT_EQ(runs.size(), 1u);
    const auto config_path = box.install_dir() / "sing-box.json";
    EXPECT_EQ(runs[0]["args"], nlohmann::json({"run", "-c", platform::path_to_utf8(config_path)}));
    EXPECT_EQ(
        std::filesystem::canonical(platform::path_from_utf8(runs[0]["cwd"].get<std::string>())),
        std::filesystem::canonical(box.install_dir()));
    const std::string expected = json::to_compact(build_singbox_config(17808, {"example.com"}, {}));
    EXPECT_EQ(runs[0]["config"], expected);  // what sing-box read is the whole document

    EXPECT_TRUE(running());
    EXPECT_FALSE(armed());
    EXPECT_EQ(tunnel.status().owner, 7u);
    EXPECT_EQ(tunnel.status().socks_port, 17808);
    EXPECT_TRUE(box.logged("tunnel up on SOCKS 127.0.0.1:17808, kill switch off"));
    // sing-box's own output goes to the same log, as it is.
    EXPECT_TRUE(test::wait_for([&] {
        auto log = box.log();
        return log.find("fake sing-box: running\n") != std::string::npos &&
               log.find("fake sing-box: a warning\n") != std::string::npos;
    }));

    auto pid = child_pid();
    tunnel.stop();
    EXPECT_FALSE(running());
    EXPECT_EQ(tunnel.status().socks_port, 17808);  // kept after the stop
    EXPECT_EQ(tunnel.status().owner, 0u);
    tunnel.stop();  // nothing left to do
    EXPECT_FALSE(test::process_alive(*pid));
}

TEST_F(TunnelTest, SameConfigurationOnlyBringsTheKillSwitchInLine) {
    adapter_follows_singbox();
    ASSERT_TRUE(tunnel.start(1, params(2000)));
    // sing-box's own lines come in their own time; the log is compared once they are in.
    ASSERT_TRUE(test::wait_for(
        [&] { return box.log().find("fake sing-box: a warning\n") != std::string::npos; }));
    auto log_before = box.log();

    ASSERT_TRUE(tunnel.start(2, params(2000, true)));
    // Armed already: the block only checks that it is aimed at the adapter, and with the
    // adapter gone there is nothing to aim at.
    ASSERT_TRUE(tunnel.start(3, params(2000, true)));
    machine.adapter = [] { return false; };
    ASSERT_TRUE(tunnel.start(3, params(2000, true)));
    adapter_follows_singbox();
    EXPECT_EQ(machine.take_events(), (std::vector<std::string>{"arm 1", "follow 1"}));
    EXPECT_TRUE(armed());
    ASSERT_TRUE(tunnel.start(4, params(2000, false)));
    EXPECT_EQ(machine.take_events(), std::vector<std::string>{"lift 1"});

    machine.arm_error = "tunnel adapter not found";
    auto refused = tunnel.start(5, params(2000, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "tunnel adapter not found");

    EXPECT_EQ(box.runs().size(), 1u);  // never restarted
    EXPECT_TRUE(running());
    EXPECT_EQ(box.log(), log_before);  // nothing written on this path
    EXPECT_EQ(tunnel.status().owner, 5u);
}

TEST_F(TunnelTest, RestartKeepsTheOldBlockUntilTheNewAdapterIsUp) {
    adapter_follows_singbox();
    ASSERT_TRUE(tunnel.start(1, params(2000, true)));
    auto first = child_pid();
    EXPECT_EQ(machine.take_events(), std::vector<std::string>{"arm 1"});

    // The old adapter lingers for three checks after the old sing-box has gone; then the
    // new one comes up with the new sing-box.
    int lingering = 3;
    machine.adapter = [&] {
        if (lingering > 0) {
            --lingering;
            machine.note("old adapter");
            return true;
        }
        bool up = box.singbox_up();
        if (up) machine.note("new adapter");
        return up;
    };
    ASSERT_TRUE(tunnel.start(2, params(3000, true)));
    EXPECT_FALSE(test::process_alive(*first));
    // The same block moves to the new adapter in one step: never lifted on the way.
    EXPECT_EQ(machine.take_events(),
              (std::vector<std::string>{"old adapter", "old adapter", "old adapter", "new adapter",
                                        "follow 1"}));
    EXPECT_TRUE(armed());
    auto runs = box.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1]["config"], json::to_compact(build_singbox_config(3000, {}, {})));
    EXPECT_TRUE(box.logged("tunnel up on SOCKS 127.0.0.1:3000, kill switch on"));
}

TEST_F(TunnelTest, OldAdapterThatStaysIsWaitedForFiftyTimes) {
    machine.adapter = [] { return true; };
    machine.pause_for = 1ms;
    ASSERT_TRUE(tunnel.start(1, params(2000)));
    EXPECT_EQ(machine.pauses.load(), 50);
}

TEST_F(TunnelTest, SingBoxThatExitsEarlyFailsTheStart) {
    // An armed block stays when the kill switch is still asked for, and goes otherwise.
    for (bool kill_switch : {true, false}) {
        SCOPED_TRACE(kill_switch);
        adapter_follows_singbox();
        box.control("");
        ASSERT_TRUE(tunnel.start(1, params(2000, true)));
        machine.take_events();
        const auto log_before = box.log().size();

        box.control("exit=3");
        machine.adapter = [] { return false; };
        machine.pauses = 0;
        auto r = tunnel.start(2, params(4000, kill_switch));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "tun_failed");
        EXPECT_LT(machine.pauses.load(), 100);
        EXPECT_EQ(machine.take_events(),
                  kill_switch
                      ? std::vector<std::string>{}
                      : std::vector<std::string>{"lift " + std::to_string(machine.armed.load())});
        EXPECT_EQ(box.log().find("tunnel start failed; kill switch keeps traffic blocked: "
                                 "tun_failed\n",
                                 log_before) != std::string::npos,
                  kill_switch);
        auto status = tunnel.status();
        EXPECT_FALSE(status.running);
        EXPECT_EQ(status.kill_switch, kill_switch);
        EXPECT_EQ(status.socks_port, 4000);  // the new configuration is recorded
        EXPECT_EQ(status.owner, 2u);
        tunnel.stop();
        machine.take_events();
    }
}

TEST_F(TunnelTest, AdapterThatNeverAppearsFailsAfterAHundredChecks) {
    machine.pause_for = 1ms;
    auto r = tunnel.start(1, params(2000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "tun_failed");
    EXPECT_EQ(machine.pauses.load(), 100);
    EXPECT_FALSE(running());
    EXPECT_FALSE(test::process_alive(*child_pid()));  // ended, not left behind
    EXPECT_FALSE(box.logged("tunnel up on SOCKS 127.0.0.1:2000, kill switch off"));
}

TEST_F(TunnelTest, UnwritableConfigurationEndsTheOldTunnelAndKeepsItsPort) {
    adapter_follows_singbox();
    ASSERT_TRUE(tunnel.start(1, params(2000, true)));
    auto first = child_pid();
    machine.take_events();
    // A folder where the file should be: it cannot be created.
    std::filesystem::remove(box.install_dir() / "sing-box.json");
    std::filesystem::create_directory(box.install_dir() / "sing-box.json");

    auto r = tunnel.start(2, params(3000, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("write config: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
    EXPECT_FALSE(test::process_alive(*first));
    // The kill switch is still asked for: the block stays, and the log says so.
    EXPECT_TRUE(machine.take_events().empty());
    EXPECT_TRUE(armed());
    EXPECT_NE(box.log().find(
                  "tunnel start failed; kill switch keeps traffic blocked: " + r.error() + "\n"),
              std::string::npos);

    // Without it, the same failure lifts the block.
    r = tunnel.start(3, params(3000, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(machine.take_events(), std::vector<std::string>{"lift 1"});
    auto status = tunnel.status();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.socks_port, 2000);
    EXPECT_EQ(status.owner, 3u);
}

TEST_F(TunnelTest, RestartWithoutTheKillSwitchLiftsTheBlockOnceTheAdapterIsUp) {
    adapter_follows_singbox();
    ASSERT_TRUE(tunnel.start(1, params(2000, true)));
    machine.take_events();
    machine.adapter = [&] {
        bool up = box.singbox_up();
        if (up) machine.note("new adapter");
        return up;
    };
    ASSERT_TRUE(tunnel.start(2, params(3000, false)));
    auto events = machine.take_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "new adapter");
    EXPECT_EQ(events.back(), "lift 1");
    EXPECT_FALSE(armed());
}

TEST_F(TunnelTest, MissingSingBoxIsAStartError) {
    std::filesystem::remove(box.install_dir() / platform::exe_name("sing-box"));
    auto r = tunnel.start(1, params(2000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("start sing-box: ", 0), 0u) << r.error();
    EXPECT_EQ(tunnel.status().socks_port, 0);
    EXPECT_EQ(tunnel.status().owner, 1u);
}

TEST_F(TunnelTest, ArmingThatFailsLeavesTheTunnelUpWithoutBlock) {
    adapter_follows_singbox();
    machine.arm_error = "open WFP: 0x00000005";
    auto r = tunnel.start(1, params(2000, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "open WFP: 0x00000005");
    EXPECT_TRUE(running());
    EXPECT_FALSE(armed());
    EXPECT_FALSE(box.logged("tunnel up on SOCKS 127.0.0.1:2000, kill switch on"));
}

TEST_F(TunnelTest, CloseEndsTheTunnelWhateverItsOwnerAndRefusesLaterStarts) {
    adapter_follows_singbox();
    ASSERT_TRUE(tunnel.start(1, params(2000, true)));
    auto pid = child_pid();
    machine.take_events();
    tunnel.close();
    EXPECT_FALSE(test::process_alive(*pid));
    EXPECT_EQ(machine.take_events(), std::vector<std::string>{"lift 1"});

    auto refused = tunnel.start(2, params(3000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "service stopping");
    EXPECT_EQ(box.runs().size(), 1u);
    EXPECT_NE(tunnel.status().owner, 2u);
}

TEST_F(TunnelTest, ExitedSingBoxIsNotRunningAndTheSameStartRestartsIt) {
    // The adapter comes up, then sing-box goes away on its own.
    box.control("exit=0\ndelay_ms=500");
    adapter_follows_singbox();
    ASSERT_TRUE(tunnel.start(1, params(2000)));
    ASSERT_TRUE(test::wait_for([&] { return !running(); }));
    EXPECT_EQ(tunnel.status().socks_port, 2000);
    box.control("");
    ASSERT_TRUE(tunnel.start(1, params(2000)));
    EXPECT_EQ(box.runs().size(), 2u);
    EXPECT_TRUE(running());
}

}  // namespace
}  // namespace ombrel::service
