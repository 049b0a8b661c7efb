// The traffic monitor's proxy guard against the registry (the real one under Wine, the
// file-backed stand-in on Linux), with real local ports for the liveness of a local proxy.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "state/state.h"
#include "engine/traffic_monitor.h"
#include "net/system_proxy.h"
#include "ombrel/platform/pipe.h"
#include "support/app_state.h"
#include "support/fake_service.h"
#include "support/loopback_server.h"
#include "support/proxy_registry.h"
#include "support/sandbox.h"
#include "svc/service_client.h"

namespace ombrel::engine {
namespace {

using namespace state;
using namespace store;
using namespace net;
using namespace svc;

// One look of the guard after another program (or the test) changed the system proxy.
struct Step {
    std::string name;
    std::uint32_t enable;
    std::string server;
    std::optional<std::string> taken;  // proxy_taken afterwards
    std::vector<std::string> log;      // the lines it wrote
    bool published;
};

class ProxyGuard : public test::ProxyRegistryTest {
  protected:
    void run(const std::vector<Step>& steps) {
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            put_proxy(step.enable, step.server);
            const auto before = test::log_messages(app_.state()).size();
            const int published = app_.hooks->publications();
            engine::guard_system_proxy(app_.state(), generation_, system_proxy_platform());
            auto log = test::log_messages(app_.state());
            log.erase(log.begin(), log.begin() + static_cast<long>(before));
            EXPECT_EQ(log, step.log);
            EXPECT_EQ(app_.state().with_lock([](StateInner& s) { return s.proxy_taken; }),
                      step.taken);
            EXPECT_EQ(app_.hooks->publications(), published + (step.published ? 1 : 0));
        }
    }

    std::optional<ProxyBackup> held_backup() {
        return app_.state().with_lock([](StateInner& s) { return s.settings.proxy_backup; });
    }

    test::ScopedEnv pipe_dir_{"OMBREL_PIPE_DIR", box.path().string()};
    test::TestApp app_ = test::make_test_app(box.path());
    std::uint64_t generation_ = test::commit_connection(app_.state(), "aaaaaaaaaaaa");
};

TEST_F(ProxyGuard, ProxyModeNotesAForeignProxyOnceAndOursComingBack) {
    app_.state().with_lock([](StateInner& s) { s.proxy_port = 17809; });
    const std::string taken = "[app] system proxy was taken over by another program ";
    run({
        {"ours", 1, "127.0.0.1:17809", std::nullopt, {}, false},
        {"another program's", 1, "10.0.0.5:3128", "10.0.0.5:3128", {taken + "(10.0.0.5:3128)"},
         true},
        {"still the same", 1, "10.0.0.5:3128", "10.0.0.5:3128", {}, false},
        {"switched off in the settings", 0, "127.0.0.1:17809", "off", {taken + "(off)"}, true},
        {"ours again", 1, "127.0.0.1:17809", std::nullopt,
         {"[app] system proxy is ours again"}, true},
        {"ours with another port", 1, "127.0.0.1:17810", "127.0.0.1:17810",
         {taken + "(127.0.0.1:17810)"}, true},
    });
    // The guard never takes the proxy back itself.
    EXPECT_EQ(system_proxy_text(), "127.0.0.1:17810");
}

TEST_F(ProxyGuard, TunModeSwitchesADeadLocalProxyOffAndNotesALiveOne) {
    test::FakeService service([](const std::string&, int) {
        return test::FakeService::Answer{"{\"ok\":true}\n"};
    });
    ServiceAccess trusting = service_access();
    trusting.is_service = [](const platform::PipeStream&) { return true; };
    auto connection = connect_pipe(trusting);
    ASSERT_TRUE(connection.ok()) << connection.error();
    app_.state().with_lock([&](StateInner& s) { s.settings.mode = "tun"; });
    test::set_tunnel(app_.state(), state::TunnelOwned{TunSession{{}, std::move(*connection), {}}});
    test::LoopbackServer live([](boost::asio::ip::tcp::socket) -> boost::asio::awaitable<void> {
        co_return;
    });
    const std::string dead = "127.0.0.1:" + std::to_string(test::unused_loopback_port());
    const std::string alive = "127.0.0.1:" + std::to_string(live.port());
    run({
        {"off", 0, dead, std::nullopt, {}, false},
        {"a dead local proxy", 1, dead, std::nullopt,
         {"[app] system proxy " + dead +
          " pointed to a program that is not running; switched off"},
         false},
        {"a live one", 1, alive, alive,
         {"[app] another program's system proxy is on (" + alive +
          "); browsers bypass the tunnel"},
         true},
        {"gone again", 0, alive, std::nullopt, {"[app] system proxy is ours again"}, true},
    });
    // The switch-off kept the proxy it found, to be given back when the connection ends.
    ASSERT_TRUE(held_backup());
    EXPECT_EQ(held_backup()->server, dead);
    EXPECT_EQ(held_backup()->enable, 1u);

    // A guard of a connection that has ended leaves everything alone.
    app_.state().with_lock([](StateInner& s) {
        ++s.generation;
        s.settings.proxy_backup.reset();
    });
    put_proxy(1, dead);
    engine::guard_system_proxy(app_.state(), generation_, system_proxy_platform());
    EXPECT_EQ(system_proxy_text(), dead);
    EXPECT_FALSE(held_backup());
}

}  // namespace
}  // namespace ombrel::engine
