#pragma once
// The service's side of the service manager: the control handler and the service's main
// function, which reports the service running, runs it until the stop signal, and reports
// it stopped.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "ombrel/common/channels.h"
#include "ombrel/platform/service_manager.h"
#include "ombrel/common/result.h"

namespace ombrel::service {

// The stop signal: one message, or the loss of every sender, tells the service to stop.
using StopSender = UnboundedSender<std::monostate>;
using StopReceiver = UnboundedReceiver<std::monostate>;

// Stop and shutdown send the stop signal (a failed send is ignored) and answer NO_ERROR;
// interrogate answers NO_ERROR; every other code answers ERROR_CALL_NOT_IMPLEMENTED. Never
// blocks and reports no status itself.
std::uint32_t control_handler(std::uint32_t control, const StopSender& stop);

// Runs the service with the stop signal until it stops; an error when it cannot run.
using RunService = std::function<Result<void>(StopReceiver stop)>;

// The service's main function under the dispatcher: makes the stop signal, registers the
// control handler (when that fails it returns at once, reporting and logging nothing),
// reports SERVICE_RUNNING (accepting stop and shutdown), runs the service, logs "stopped
// with error: {}" when that fails, and reports SERVICE_STOPPED with exit code 0 either way.
// A failed status report is ignored.
void service_main(platform::ServiceControl& control, const RunService& run,
                  const std::function<void(const std::string&)>& log);

}  // namespace ombrel::service
