#pragma once
// The service program's entry and its run: the asynchronous runtime, the shared tunnel and
// the pipe server, until the service is told to stop; then the tunnel is removed.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ombrel/common/result.h"
#include "service_context.h"
#include "service_main.h"
#include "tunnel.h"

namespace ombrel::service {

// The program's entry: the first argument picks the mode ("install", "uninstall", "run",
// "console"; exact, with case; further arguments are ignored). Returns the exit code: 0, or
// 1 after logging "error: {}" with the failure's text (the usage text for a missing or
// unknown word, "IO error in winapi call" when "run" was not started by the service
// manager, the installer's or the runtime's error).
int svc_main(int argc, char** argv);

// Runs the service until the stop signal, or, without one (the foreground mode), until
// Ctrl+C (SIGINT or SIGTERM on Linux; at once when they cannot be watched). Logs "service
// 0.1.2 started", serves the pipe, then removes the tunnel, whatever the kill switch, and
// logs "service stopped". Open pipe sessions end with the runtime, without their end step.
// Once the service is stopping, the pauses of a tunnel start under way are cut short, so
// that it ends within moments instead of holding the service for its full waits; the
// hooks' own pause is not used. No tunnel outlives the run. An error only when the runtime
// cannot be built.
Result<void> run_service(std::optional<StopReceiver> stop,
                         TunnelHooks hooks = system_tunnel_hooks());

// Runs the pipe server until the stop signal (a message, or the loss of every sender),
// then stops the server at once; the sessions it spawned run on.
boost::asio::awaitable<void> serve(std::shared_ptr<ServiceContext> context, StopReceiver stop);

}  // namespace ombrel::service
