// The client's kept tunnel connection against the service program with a tunnel that comes
// up: the service runs in a network namespace of its own, where the fake sing-box can make
// the TUN adapter "Ombrel" that the service waits for, without touching the machine's own
// interfaces. Making a TUN adapter needs root.
#include <gtest/gtest.h>

#include "support/tunnel_service.h"
#include "svc/service_client.h"

namespace ombrel::svc {
namespace {

using namespace std::chrono_literals;

class ServiceClientTunnel : public ::testing::Test {
  protected:
    test::TunnelService service;
    test::ServiceSandbox& box = service.box;

    void SetUp() override {
        if (auto why = test::TunnelService::unavailable()) GTEST_SKIP() << *why;
    }

    void start_service() { ASSERT_TRUE(service.start()); }
    std::string status() {
        auto s = service_status();
        return s ? json::to_compact(*s) : s.error();
    }
    static std::string status_text(bool kill_switch, bool running, int port) {
        return json::to_compact(json::Value::object({{"kill_switch", kill_switch},
                                                     {"ok", true},
                                                     {"running", running},
                                                     {"socks_port", port}}));
    }
};

TEST_F(ServiceClientTunnel, TheKeptConnectionOwnsTheTunnel) {
    start_service();
    TunParams params{17808, false, {"example.com"}, {}};
    auto session = start_service_blocking(params, std::nullopt).session;
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(status(), status_text(false, true, 17808));

    // New parameters go over the same connection, which stays the owner.
    params.socks_port = 17818;
    session = start_service_blocking(params, std::move(*session)).session;
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(status(), status_text(false, true, 17818));
    { TunSession closed = std::move(*session); }
    EXPECT_TRUE(test::wait_for([&] { return status() == status_text(false, false, 17818); }));
    EXPECT_TRUE(box.logged("app session ended; tunnel removed"));

    // A stop goes over a connection of its own and ends the tunnel of the kept one.
    session = start_service_blocking(params, std::nullopt).session;
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(status(), status_text(false, true, 17818));
    EXPECT_TRUE(service_stop().ok());
    EXPECT_EQ(status(), status_text(false, false, 17818));
    EXPECT_TRUE(box.logged("tunnel stopped by the app"));
}

TEST_F(ServiceClientTunnel, AStartAfterTheServiceRestartedGoesOverANewConnection) {
    start_service();
    TunParams params{17808, false, {}, {}};
    auto session = start_service_blocking(params, std::nullopt).session;
    ASSERT_TRUE(session.ok()) << session.error();
    service.stop();
    start_service();
    session = start_service_blocking(params, std::move(*session)).session;
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(status(), status_text(false, true, 17808));
    EXPECT_EQ(box.runs().size(), 2u);
}

}  // namespace
}  // namespace ombrel::svc
