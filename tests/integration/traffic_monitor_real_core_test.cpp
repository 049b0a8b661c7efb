// The traffic monitor's crash path with a real core (Debian's v2ray through the shim) and
// the file-backed stand-in of the registry.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "state/state.h"
#include "core/core_process.h"
#include "engine/traffic_monitor.h"
#include "net/system_proxy.h"
#include "ombrel/platform/tcp.h"
#include "support/app_state.h"
#include "support/async.h"
#include "support/core_dirs.h"
#include "support/loopback_server.h"
#include "support/proxy_registry.h"
#include "support/sandbox.h"

namespace ombrel::engine {
namespace {

using namespace state;
using namespace store;
using namespace net;

using namespace std::chrono_literals;

// Takes box, put_proxy and the proxy reads from its base fixture.
class TrafficMonitorRealCore : public test::ProxyRegistryTest {};

// The client's core and system proxy as a connect in proxy mode leaves them.
TEST_F(TrafficMonitorRealCore, AKilledCoreEndsTheConnectionAndGivesTheProxyBack) {
    test::ScopedEnv pipe_dir("OMBREL_PIPE_DIR", box.path().string());
    auto app = test::make_test_app(box.path(), test::shim_core_dir(box));

    // The user's own proxy, saved and replaced by the client's.
    put_proxy(1, "10.0.0.5:3128");
    // The user's proxy is saved before the client's proxy replaces it, and is written back on the
    // crash path.
    auto backup = read_system_proxy();
    ASSERT_TRUE(backup.ok());
    // Three free loopback ports: SOCKS and HTTP inbounds for the core, and a third that is passed
    // to the monitor.
    auto ports = test::unused_loopback_ports(3);
    ASSERT_EQ(ports.size(), 3u);
    json::Value config = {
        {"inbounds", json::Value::array({{{"listen", "127.0.0.1"},
                                          {"port", ports[0]},
                                          {"protocol", "socks"},
                                          {"settings", {{"udp", false}}}},
                                         {{"listen", "127.0.0.1"},
                                          {"port", ports[1]},
                                          {"protocol", "http"}}})},
        {"outbounds", json::Value::array({{{"protocol", "freedom"}, {"tag", "proxy"}}})}};
    auto core = core::start_core(app.state().core_dir, config, app.state().log_ring, "core");
    ASSERT_TRUE(core.ok()) << core.error();
    core->ports = {ports[0], ports[1], ports[2]};
    const auto pid = core->pid();
    // Waits until the core's SOCKS inbound accepts, so the proxy and the monitor start against a
    // running core.
    ASSERT_TRUE(test::wait_for([&] { return platform::loopback_connects(ports[0], 1s); }));
    ASSERT_TRUE(enable_system_proxy(ports[1]).ok());
    // The monitor is given this generation; the crash path moves the state on by exactly one
    // generation.
    const auto generation = test::commit_connection(app.state(), "aaaaaaaaaaaa", std::move(*core));
    app.state().with_lock([&](StateInner& s) {
        s.settings.proxy_backup = *backup;
        s.proxy_port = ports[1];
    });

    test::IoThreads io;
    auto monitor = io.spawn(
        [&] { return engine::traffic_monitor(app.created.state, generation, ports[2]); });
    // Gives the monitor time to start before the core is killed.
    std::this_thread::sleep_for(300ms);
    // Kills the core process directly, without going through a disconnect.
    app.state().with_lock([](StateInner& s) { s.core_child->pending().kill(); });
    ASSERT_EQ(monitor.wait_for(5s), std::future_status::ready);

    app.state().with_lock([&](StateInner& s) {
        EXPECT_EQ(s.status, Status::Error);
        EXPECT_EQ(s.error, "core_crashed");
        EXPECT_EQ(s.generation, generation + 1);
        // The core, the proxy port and the saved proxy are all cleared.
        EXPECT_FALSE(s.core_child || s.proxy_port || s.settings.proxy_backup);
    });
    // The user's proxy saved at the start is back in the registry.
    EXPECT_EQ(system_proxy_text(), "10.0.0.5:3128");
    EXPECT_EQ(test::log_count(app.state(), "[app] the core stopped unexpectedly"), 1u);
    EXPECT_EQ(test::log_count(app.state(), "[app] system proxy: previous proxy restored"), 1u);
    EXPECT_FALSE(test::process_alive(pid));
    // Nothing listens on the SOCKS port any more.
    EXPECT_FALSE(platform::loopback_connects(ports[0], 1s));
    // v2ray has no metrics endpoint: no reading, no event.
    EXPECT_TRUE(app.hooks->events().empty());
}

}  // namespace
}  // namespace ombrel::engine
