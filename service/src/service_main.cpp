#include "service_main.h"

#include "installation.h"

namespace ombrel::service {

namespace control_codes = platform::scm_control;

namespace {

constexpr std::uint32_t kWaitHintMs = 5000;

}  // namespace

std::uint32_t control_handler(std::uint32_t control, const StopSender& stop) {
    switch (control) {
        case control_codes::kStop:
        case control_codes::kShutdown:
            stop.send({});
            return control_codes::kNoError;
        case control_codes::kInterrogate:
            return control_codes::kNoError;
        default:
            return control_codes::kNotImplemented;
    }
}

void service_main(platform::ServiceControl& control, const RunService& run,
                  const std::function<void(const std::string&)>& log) {
    auto [sender, receiver] = make_unbounded_channel<std::monostate>();
    // The handler owns the only sender, so the signal lives exactly as long as the SCM may
    // still deliver controls.
    if (!control.register_handler(kServiceName, [stop = std::move(sender)](std::uint32_t code) {
            return control_handler(code, stop);
        }))
        return;
    (void)control.report_status({platform::scm_values::kStateRunning,
                                 control_codes::kAcceptStop | control_codes::kAcceptShutdown, 0, 0,
                                 0, kWaitHintMs});
    if (auto ran = run(std::move(receiver)); !ran) log("stopped with error: " + ran.error());
    (void)control.report_status({platform::scm_values::kStateStopped, 0, 0, 0, 0, kWaitHintMs});
}

}  // namespace ombrel::service
