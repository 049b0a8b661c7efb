#include "service_main.h"

#include "installation.h"

namespace ombrel::service {

namespace control_codes = platform::scm_control;

namespace {

constexpr std::uint32_t kWaitHintMs = 5000;

}  // namespace

std::uint32_t control_handler(std::uint32_t control, const StopSender& stop) {
    switch (control) {
        case control_codes::stop:
        case control_codes::shutdown:
            stop.send({});
            return control_codes::no_error;
        case control_codes::interrogate:
            return control_codes::no_error;
        default:
            return control_codes::not_implemented;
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
    (void)control.report_status({platform::scm_values::state_running,
                                 control_codes::accept_stop | control_codes::accept_shutdown, 0, 0,
                                 0, kWaitHintMs});
    if (auto ran = run(std::move(receiver)); !ran) log("stopped with error: " + ran.error());
    (void)control.report_status({platform::scm_values::state_stopped, 0, 0, 0, 0, kWaitHintMs});
}

}  // namespace ombrel::service
