#pragma once
// The service program's entry and its run: the asynchronous runtime, the shared tunnel and
// the pipe server, until the service is told to stop; then the tunnel is removed.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ombrel/result.h"
#include "service_context.h"

namespace ombrel::service {

// The program's entry: the first argument picks the mode; returns the exit code, 0 or 1.
// A failure is logged as "error: {}".
int svc_main(int argc, char** argv);

// Runs the service in the foreground until Ctrl+C: logs "service 0.1.2 started", serves the
// pipe, then removes the tunnel and logs "service stopped". An error only when the runtime
// cannot be built.
Result<void> run_service();

// Runs the pipe server until Ctrl+C (at once when Ctrl+C cannot be watched), then stops it.
boost::asio::awaitable<void> serve(std::shared_ptr<ServiceContext> context);

}  // namespace ombrel::service
