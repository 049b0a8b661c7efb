// The service's stand-in, seen through the client's own pipe calls, where it stands in for a
// service that is not simply there: one that is down for a while (no pipe) and comes back
// empty, and one that is frozen and, once thawed, carries out late what it was sent,
// for clients that have given up on it too.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ombrel/common/service_protocol.h"
#include "support/sandbox.h"
#include "support/service_stand_in.h"
#include "svc/service_client.h"

namespace ombrel::stand_in_test {
namespace {

using namespace std::chrono_literals;
using test::ServiceStandIn;
using Tunnel = ServiceStandIn::Tunnel;

// The stand-in runs as the test's own user, so any server is believed; short limits, so
// that a frozen service's silence ends an exchange soon.
svc::ServiceAccess quick_access() {
    svc::ServiceAccess access;
    access.is_service = [](const platform::PipeStream&) { return true; };
    access.hello_limit = access.request_limit = access.start_limit = 300ms;
    return access;
}

// A start of the tunnel "t1" as the client makes it, on a connection of its own that the
// caller keeps open as the owner's.
Result<svc::ServiceConnection> start(bool kill_switch, const svc::ServiceAccess& access) {
    auto connection = svc::connect_pipe(access);
    if (!connection) return std::move(connection).take_error();
    auto reply = svc::pipe_exchange(*connection,
                                    start_request(StartParams{17808, kill_switch, {}, {}}, "t1"),
                                    access.start_limit);
    if (!reply) return std::move(reply).take_error();
    return std::move(*connection);
}

template <class T>
std::string outcome(const Result<T>& result) {
    return result ? std::string("ok") : std::string(result.error());
}

class ServiceStandInTest : public ::testing::Test {
  protected:
    test::Sandbox box;
    test::ScopedEnv pipe_dir{"OMBREL_PIPE_DIR", box.path().string()};
    const svc::ServiceAccess access = quick_access();
};

TEST_F(ServiceStandInTest, WhileDownThereIsNoPipeAndItComesBackEmptyNumberingOn) {
    ServiceStandIn service;
    auto owner = start(true, access);  // connection 1
    ASSERT_TRUE(owner) << owner.error();
    // A request that a frozen service left waiting goes with its process.
    service.freeze();
    EXPECT_EQ(outcome(svc::service_stop_named("t1", access)), "service_timeout");  // 2

    service.go_down();
    EXPECT_EQ(service.tunnel(), Tunnel{});
    EXPECT_FALSE(service.frozen());
    EXPECT_EQ(outcome(svc::service_tunnel_status(access)), "service_missing");
    // The kept connection ended with the process: its next exchange fails at once.
    auto kept = svc::pipe_exchange(*owner, stop_request(), 300ms);
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error(), "service_timeout");

    // A service that comes back and refuses starts.
    service.fail_starts("tun_failed");
    service.come_back();
    auto status = svc::service_tunnel_status(access);  // 3
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, svc::ServiceStatus{});
    EXPECT_EQ(outcome(start(true, access)), "tun_failed");  // 4
    const std::vector<std::string> history = {
        "start 1: ok kill switch", "froze", "went down", "came back", "start 4: tun_failed",
        "end 4: tunnel removed"};
    EXPECT_TRUE(service.wait_for([&] { return service.history() == history; }))
        << testing::PrintToString(service.history());
}

// Each row: what the client sends to the frozen service (it runs into its limit and closes
// its connection), and what the service, thawed, has made of it once settled.
TEST_F(ServiceStandInTest, AFrozenServiceCarriesOutLateWhatItWasSent) {
    struct Row {
        const char* name;
        bool started_before;  // a tunnel "t1" of connection 1 runs, its connection kept
        std::function<std::string(const svc::ServiceAccess&)> call;
        std::string cmd;
        std::vector<std::string> history;
        Tunnel after;
    };
    const std::vector<Row> rows = {
        {"hello",
         false,
         [](const auto& a) { return outcome(svc::service_hello(a)); },
         "hello",
         {"froze", "thawed"},
         Tunnel{}},
        {"a start with the kill switch, whose connection is the owner's",
         false,
         [](const auto& a) { return outcome(start(true, a)); },
         "start",
         {"froze", "thawed", "start 1: ok kill switch", "end 1: block kept"},
         Tunnel{true, true, 0, "t1", 17808}},
        {"a named stop",
         true,
         [](const auto& a) { return outcome(svc::service_stop_named("t1", a)); },
         "stop",
         {"start 1: ok", "froze", "thawed", "stop 2 named: ended the tunnel of 1"},
         Tunnel{false, false, 0, "t1", 17808}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ServiceStandIn service;
        std::optional<svc::ServiceConnection> owner;
        if (row.started_before) {
            auto started = start(false, access);
            ASSERT_TRUE(started) << started.error();
            owner = std::move(*started);
        }
        const Tunnel before = service.tunnel();
        service.freeze();
        EXPECT_EQ(row.call(access), "service_timeout");
        EXPECT_TRUE(service.wait_for([&] {
            auto received = service.received();
            return !received.empty() &&
                   received.back().find("\"cmd\":\"" + row.cmd + "\"") != std::string::npos;
        }));
        EXPECT_EQ(service.tunnel(), before);

        service.thaw();
        EXPECT_TRUE(service.wait_for([&] { return service.history() == row.history; }))
            << testing::PrintToString(service.history());
        EXPECT_EQ(service.tunnel(), row.after);
        auto status = svc::service_tunnel_status(access);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->running, row.after.running);
        EXPECT_EQ(status->kill_switch, row.after.kill_switch);
    }
}

}  // namespace
}  // namespace ombrel::stand_in_test
