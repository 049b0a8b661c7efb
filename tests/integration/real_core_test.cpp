// The client's core configuration run by a real core (Debian's v2ray through the shim), with
// a second core on loopback as the server it leads to.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/core_process.h"
#include "core/xray_config.h"
#include "net/probes.h"
#include "ombrel/platform/tcp.h"
#include "store/log.h"
#include "support/async.h"
#include "support/core_dirs.h"
#include "support/loopback_http.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace ombrel::core {
namespace {

using namespace store;

using namespace std::chrono_literals;

bool accepts(std::uint16_t port) {
    return platform::loopback_connects(port, 1s);
}

class RealCore : public testing::Test {
  protected:
    void SetUp() override {
        old_ = net::set_outside_addresses(
            {check_.url("/generate_204"), check_.url("/"), check_.url("/json")});
        auto ports = test::unused_loopback_ports(4);
        ASSERT_EQ(ports.size(), 4u);
        server_port_ = ports[0];
        ports_ = {ports[1], ports[2], ports[3]};
        auto server =
            core::start_core(dir_, test::loopback_server_config(server_port_), log_, "server");
        ASSERT_TRUE(server) << server.error();
        server_.emplace(std::move(server).value());
        ASSERT_TRUE(test::wait_for([&] { return accepts(server_port_); })) << log_text();
    }
    void TearDown() override { net::set_outside_addresses(old_); }

    // Starts the client's core with the configuration built for the outbound.
    CoreChild start_client(const json::Value& outbound) {
        auto config = core::build_xray_config(outbound, {}, std::nullopt, ports_, {}, {});
        auto core = core::start_core(dir_, config, log_, "core");
        EXPECT_TRUE(core) << core.error();
        EXPECT_TRUE(test::wait_for([&] { return accepts(ports_.socks_port); })) << log_text();
        return std::move(core).value();
    }

    std::string log_text() const {
        std::string text;
        for (const auto& line : log_->lines()) text += line + "\n";
        return text;
    }

    test::LoopbackHttpServer check_{
        [](const test::ReceivedRequest&) { return test::ScriptedResponse{.status = 204}; }};
    test::Sandbox box_;
    std::filesystem::path dir_ = test::shim_core_dir(box_);
    std::shared_ptr<LogBuffer> log_ = std::make_shared<LogBuffer>();
    std::uint16_t server_port_ = 0;
    core::CorePorts ports_;
    std::optional<CoreChild> server_;
    net::OutsideAddresses old_;
};

TEST_F(RealCore, AProbeThroughTheServerReachesTheCheck) {
    CoreChild client = start_client(test::loopback_vless_outbound(server_port_));

    auto latency = test::run_to_end([&] { return net::probe_via_proxy(ports_.socks_port, 8s); });
    EXPECT_TRUE(latency.has_value()) << log_text();
    ASSERT_EQ(check_.requests().size(), 1u);
    EXPECT_EQ(check_.requests()[0].target, "/generate_204");

    // The core's own lines reach the log under the caller's tag (read by a thread of their
    // own, which a busy machine may let lag behind the probe).
    const bool started_line = test::wait_for([&] {
        for (const auto& line : log_->lines())
            if (line.find(" [core] ") != std::string::npos && line.find("started") != std::string::npos)
                return true;
        return false;
    });
    EXPECT_TRUE(started_line) << log_text();

    core::stop_core(std::move(client));
    EXPECT_FALSE(accepts(ports_.socks_port));
}

TEST_F(RealCore, ADeadServerGivesNoAnswer) {
    CoreChild client = start_client(test::loopback_vless_outbound(test::unused_loopback_port()));
    EXPECT_EQ(test::run_to_end([&] { return net::probe_via_proxy(ports_.socks_port, 3s); }),
              std::nullopt);
    EXPECT_TRUE(check_.requests().empty());
}

}  // namespace
}  // namespace ombrel::core
