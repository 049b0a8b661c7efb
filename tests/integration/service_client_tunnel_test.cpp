// The client's kept tunnel connection against the service program with a tunnel that comes
// up: the service runs in a network namespace of its own, where the fake sing-box can make
// the TUN adapter "Ombrel" that the service waits for, without touching the machine's own
// interfaces. Making a TUN adapter needs root.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/service_process.h"
#include "support/service_sandbox.h"
#include "svc/service_client.h"

namespace ombrel::svc {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kUnshare = "/usr/bin/unshare";

class ServiceClientTunnel : public ::testing::Test {
  protected:
    test::ServiceSandbox box;
    test::ServiceProcess service;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a TUN adapter needs root";
        if (!std::filesystem::exists(kUnshare)) GTEST_SKIP() << "no " << kUnshare;
        box.control("adapter=1");
    }

    void start_service() {
        service.start({kUnshare.string(), "--net", "--"});  // in a new network namespace
        ASSERT_TRUE(test::wait_for([&] { return service_hello().ok(); }));
    }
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
    auto session = start_service_blocking(params, std::nullopt);
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(status(), status_text(false, true, 17808));

    // New parameters go over the same connection, which stays the owner.
    params.socks_port = 17818;
    session = start_service_blocking(params, std::move(*session));
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(status(), status_text(false, true, 17818));
    { TunSession closed = std::move(*session); }
    EXPECT_TRUE(test::wait_for([&] { return status() == status_text(false, false, 17818); }));
    EXPECT_TRUE(box.logged("app session ended; tunnel removed"));

    // A stop goes over a connection of its own and ends the tunnel of the kept one.
    session = start_service_blocking(params, std::nullopt);
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(status(), status_text(false, true, 17818));
    EXPECT_TRUE(service_stop().ok());
    EXPECT_EQ(status(), status_text(false, false, 17818));
    EXPECT_TRUE(box.logged("tunnel stopped by the app"));
}

TEST_F(ServiceClientTunnel, AStartAfterTheServiceRestartedGoesOverANewConnection) {
    start_service();
    TunParams params{17808, false, {}, {}};
    auto session = start_service_blocking(params, std::nullopt);
    ASSERT_TRUE(session.ok()) << session.error();
    service.stop();
    start_service();
    session = start_service_blocking(params, std::move(*session));
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(status(), status_text(false, true, 17808));
    EXPECT_EQ(box.runs().size(), 2u);
}

}  // namespace
}  // namespace ombrel::svc
