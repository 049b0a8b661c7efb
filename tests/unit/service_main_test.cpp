// The service's side of the service manager against a fake dispatcher: the control
// handler's answers, the two status reports and the stop signal.
#include <gtest/gtest.h>

#include <thread>

#include "service_main.h"
#include "support/sandbox.h"

namespace ombrel::service {
namespace {

using platform::ServiceStatus;

TEST(ControlHandler, StopAndShutdownSignalEverythingElseIsAnswered) {
    struct Case {
        std::uint32_t code;
        std::uint32_t answer;
        bool stops;
    } cases[] = {
        {1, 0, true},      // stop
        {5, 0, true},      // shutdown
        {4, 0, false},     // interrogate
        {2, 120, false},   // pause
        {3, 120, false},   // continue
        {6, 120, false},   // parameter change
        {15, 120, false},  // preshutdown
        {128, 120, false}, {255, 120, false}, {0, 120, false}, {256, 120, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        auto [tx, rx] = make_unbounded_channel<std::monostate>();
        EXPECT_EQ(control_handler(c.code, tx), c.answer);
        EXPECT_EQ(rx.try_receive().has_value(), c.stops);
    }
    // A signal whose receiver is gone is no failure.
    auto [tx, rx] = make_unbounded_channel<std::monostate>();
    { auto gone = std::move(rx); }
    EXPECT_EQ(control_handler(1, tx), 0u);
}

class FakeControl final : public platform::ServiceControl {
  public:
    bool register_ok = true;
    bool report_ok = true;
    std::string name;
    platform::ControlHandler handler;
    std::vector<ServiceStatus> reports;

    bool register_handler(std::string_view n, platform::ControlHandler h) override {
        name = std::string(n);
        if (!register_ok) return false;
        handler = std::move(h);
        return true;
    }
    bool report_status(const ServiceStatus& s) override {
        reports.push_back(s);
        return report_ok;
    }
};

const ServiceStatus kRunning{4, 0x5, 0, 0, 0, 5000};
const ServiceStatus kStopped{1, 0, 0, 0, 0, 5000};

TEST(ServiceMain, RunsUntilTheStopControlThenReportsStopped) {
    FakeControl control;
    control.report_ok = false;  // failed reports change nothing
    std::vector<std::string> log;
    bool stopped_by_signal = false;
    std::jthread scm;
    service_main(
        control,
        [&](StopReceiver stop) -> Result<void> {
            EXPECT_EQ(control.reports, std::vector<ServiceStatus>{kRunning});
            // The SCM sends STOP from its own thread while the service runs.
            scm = std::jthread([&] { EXPECT_EQ(control.handler(1), 0u); });
            stopped_by_signal = test::wait_for([&] { return stop.try_receive().has_value(); });
            return {};
        },
        [&](const std::string& line) { log.push_back(line); });
    EXPECT_EQ(control.name, "OmbrelService");
    EXPECT_TRUE(stopped_by_signal);
    EXPECT_EQ(control.reports, (std::vector<ServiceStatus>{kRunning, kStopped}));
    EXPECT_TRUE(log.empty());
}

TEST(ServiceMain, AFailedRunIsLoggedAndStillEndsStoppedWithCodeZero) {
    FakeControl control;
    std::vector<std::string> log;
    service_main(
        control, [](StopReceiver) -> Result<void> { return make_error("no runtime (os error 8)"); },
        [&](const std::string& line) { log.push_back(line); });
    EXPECT_EQ(control.reports, (std::vector<ServiceStatus>{kRunning, kStopped}));
    EXPECT_EQ(log, std::vector<std::string>{"stopped with error: no runtime (os error 8)"});
}

TEST(ServiceMain, WithoutAHandlerNothingRunsOrIsReported) {
    FakeControl control;
    control.register_ok = false;
    bool ran = false;
    std::vector<std::string> log;
    service_main(
        control,
        [&](StopReceiver) -> Result<void> {
            ran = true;
            return {};
        },
        [&](const std::string& line) { log.push_back(line); });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(control.reports.empty());
    EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace ombrel::service
