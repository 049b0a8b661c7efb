// The client against the service program itself, in its foreground mode on the real pipe:
// a Unix socket on Linux, the named pipe under Wine. A tunnel that comes up needs a TUN
// adapter, which only the host can make (tests/integration/service_client_tunnel_test.cpp).
#include <gtest/gtest.h>

#include <thread>

#include "engine/service_info.h"
#include "ombrel/platform/pipe.h"
#include "state/state.h"
#include "support/app_state.h"
#include "support/service_process.h"
#include "support/service_sandbox.h"
#include "svc/service_client.h"

namespace ombrel::svc {
namespace {

using namespace state;

using engine::query_service_status_blocking;
using engine::service_info;

using namespace std::chrono_literals;

class ServiceClientAndService : public ::testing::Test {
  protected:
    // The program finds its install folder through the environment it inherits, except
    // under Wine (see ServiceSandbox).
    test::ServiceSandbox box{test::under_wine() ? test::ServiceSandbox::Base::program_files
                                                : test::ServiceSandbox::Base::sandbox};
    ServiceAccess access = service_access();
    test::ServiceProcess service;

    ServiceClientAndService() {
        // Under Wine every process runs as one ordinary user, so the check of the server's
        // account refuses this service as it refuses any other server there; that refusal
        // has tests of its own. On Linux the stand-in service runs as this user and passes.
        if (test::under_wine())
            access.is_service = [](const platform::PipeStream&) { return true; };
    }

    void start_service() {
        service.start();
        ASSERT_TRUE(test::wait_for([&] { return service_hello(access).ok(); }));
    }
};

TEST_F(ServiceClientAndService, HelloStatusStopAndTheServicesOwnErrors) {
    box.control("exit=1");  // sing-box gives up at once
    start_service();
    test::Sandbox data;
    auto app = test::make_test_app(data.path());
    EXPECT_EQ(service_info(app.state(), access), "0.1.2");
    EXPECT_EQ(json::to_compact(app.state().with_lock([](StateInner& s) { return s.service; })),
              R"({"installed":true,"outdated":false,"version":"0.1.2"})");
    auto idle = query_service_status_blocking(app.state(), access);
    ASSERT_TRUE(idle.ok()) << idle.error();
    EXPECT_EQ(*idle, ServiceStatus{});

    TunParams params{17808, true, {"example.com"}, {}};
    EXPECT_EQ(start_service_blocking(params, std::nullopt, access).session.error(), "tun_failed");
    params.socks_port = 80;
    EXPECT_EQ(start_service_blocking(params, std::nullopt, access).session.error(), "bad port");
    ASSERT_EQ(box.runs().size(), 1u);  // the refused port started nothing
    // What the client sent reached sing-box's configuration.
    EXPECT_NE(box.runs()[0]["config"].get<std::string>().find("\"example.com\""),
              std::string::npos);

    EXPECT_TRUE(service_stop(access).ok());
    EXPECT_TRUE(box.logged("tunnel stopped by the app"));
    auto status = service_status(access);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(json::to_compact(*status),
              R"({"kill_switch":false,"ok":true,"running":false,"socks_port":17808})");

    service.stop();
    EXPECT_EQ(service_hello(access).error(), "service_missing");
    EXPECT_EQ(start_service_blocking(params, std::nullopt, access).session.error(), "service_missing");
    EXPECT_EQ(service_info(app.state(), access), std::nullopt);
    EXPECT_EQ(json::to_compact(app.state().with_lock([](StateInner& s) { return s.service; })),
              R"({"installed":false,"outdated":false,"version":null})");
}

// A tunnel start holds the service's tunnel lock until it ends; a status request waits
// behind it. The client's time limit ends that wait, and the service stays usable.
TEST_F(ServiceClientAndService, ARequestStuckBehindAStartEndsAtItsTimeLimit) {
    box.control("exit=1\ndelay_ms=3000");  // sing-box runs 3 s, then gives up
    start_service();
    std::optional<Result<TunSession>> started;
    std::jthread starter([&] {
        started.emplace(start_service_blocking({17808, false, {}, {}}, std::nullopt, access).session);
    });
    ASSERT_TRUE(test::wait_for([&] { return box.singbox_up(); }));

    ServiceAccess impatient = access;
    impatient.hello_limit = 200ms;  // the status's own
    EXPECT_EQ(service_status(impatient).error(), "service_timeout");
    EXPECT_TRUE(service_hello(access).ok());  // hello never waits for the tunnel

    starter.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->error(), "tun_failed");
    auto status = service_status(access);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->value("running", true), false);
}

}  // namespace
}  // namespace ombrel::svc
