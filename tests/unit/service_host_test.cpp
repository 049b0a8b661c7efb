// The service's run in this process, on its real pipe name, stopped through its stop signal
// while clients are connected and while a tunnel start is under way. sing-box is the fake.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "ombrel/common/service_protocol.h"
#include "service_host.h"
#include "support/async.h"
#include "support/service_sandbox.h"

namespace ombrel::service {
namespace {

using namespace std::chrono_literals;

class ServiceHostTest : public ::testing::Test {
  protected:
    ~ServiceHostTest() override {
        if (!ran_.valid()) return;
        stop_ = StopSender();  // the loss of the sender stops it too
        ran_.wait_for(30s);
    }

    TunnelHooks hooks(std::function<bool()> adapter) {
        return {std::move(adapter),
                [this]() -> Result<WfpEngine> {
                    ++armed;
                    return WfpEngine(test::CountedLift(&lifted));
                },
                [](std::chrono::milliseconds) {}};
    }

    void start_service(TunnelHooks h) {
        auto [sender, receiver] = make_unbounded_channel<std::monostate>();
        stop_ = std::move(sender);
        ran_ = std::async(std::launch::async, [r = std::move(receiver), h]() mutable {
            return run_service(std::move(r), h);
        });
    }

    // Sends the stop signal; true when the service has then ended well within `limit`.
    bool stop_service(std::chrono::seconds limit) {
        stop_.send({});
        if (ran_.wait_for(limit) != std::future_status::ready) return false;
        return static_cast<bool>(ran_.get());
    }

    unsigned singbox_pid() { return box.runs().back()["pid"].get<unsigned>(); }

    std::string last_log_line() {
        auto lines = test::split_lines(box.log());
        if (lines.empty()) return "";
        return lines.back().substr(lines.back().find(' ') + 1);
    }

    test::ServiceSandbox box;
    test::IoThreads io{1};
    std::atomic<int> armed{0};
    std::atomic<int> lifted{0};

  private:
    StopSender stop_;
    std::future<Result<void>> ran_;
};

TEST_F(ServiceHostTest, StopWithASessionOpenRemovesTheArmedTunnelAndClosesTheSession) {
    start_service(hooks([this] { return box.singbox_up(); }));
    test::LineClient owner(io.executor(), std::string(kPipeName));
    ASSERT_EQ(owner.ask("{\"cmd\":\"start\",\"kill_switch\":true,\"socks_port\":17808}\n"),
              "{\"ok\":true}");
    test::LineClient idle(io.executor(), std::string(kPipeName));
    ASSERT_EQ(idle.ask("{\"cmd\":\"hello\"}\n"), "{\"ok\":true,\"version\":\"0.1.2\"}");
    const unsigned pid = singbox_pid();
    ASSERT_EQ(armed, 1);

    ASSERT_TRUE(stop_service(30s));
    // An armed kill switch does not survive the service, and neither does sing-box.
    EXPECT_EQ(lifted, 1);
    EXPECT_FALSE(test::process_alive(pid));
    EXPECT_EQ(owner.read_line(), std::nullopt);
    EXPECT_EQ(idle.read_line(), std::nullopt);
    // The open sessions end with the runtime, without their own end step.
    EXPECT_TRUE(box.logged("service 0.1.2 started"));
    EXPECT_FALSE(box.logged("app session ended; kill switch keeps traffic blocked"));
    EXPECT_EQ(last_log_line(), "service stopped");
}

TEST_F(ServiceHostTest, StopDuringATunnelStartEndsWithoutWaitingOutTheStart) {
    // The adapter never comes: left alone, the start would check for it for about 10 s.
    start_service(hooks([] { return false; }));
    test::LineClient client(io.executor(), std::string(kPipeName));
    client.send("{\"cmd\":\"start\",\"kill_switch\":true,\"socks_port\":17808}\n");
    ASSERT_TRUE(test::wait_for([&] { return box.singbox_up(); }));
    const unsigned pid = singbox_pid();

    ASSERT_TRUE(stop_service(5s));
    EXPECT_FALSE(test::process_alive(pid));
    EXPECT_EQ(armed, 0);
    EXPECT_FALSE(box.logged("tunnel up on SOCKS 127.0.0.1:17808, kill switch on"));
    EXPECT_EQ(last_log_line(), "service stopped");
}

TEST_F(ServiceHostTest, TheLossOfEverySenderStopsTheServiceLikeAMessage) {
    auto [sender, receiver] = make_unbounded_channel<std::monostate>();
    auto ran = std::async(std::launch::async, [r = std::move(receiver), this]() mutable {
        return run_service(std::move(r), hooks([] { return false; }));
    });
    {
        test::LineClient client(io.executor(), std::string(kPipeName));
        EXPECT_EQ(client.ask("{\"cmd\":\"hello\"}\n"), "{\"ok\":true,\"version\":\"0.1.2\"}");
    }
    { auto gone = std::move(sender); }
    ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ran.get());
    EXPECT_EQ(last_log_line(), "service stopped");
}

}  // namespace
}  // namespace ombrel::service
