#pragma once
// What the shared state knows of the tunnel service: whether it is installed and of which
// version.

#include <optional>
#include <string>

#include "ombrel/common/json.h"
#include "ombrel/common/result.h"
#include "svc/service_client.h"

namespace ombrel::state {
class AppState;
}

namespace ombrel::engine {

// Asks the service for its version and stores {"installed", "outdated", "version"} in the
// state's `service` (installed: it answered; outdated: answered with another version than
// kServiceVersion; version: its text or null). Does not publish. The version, or
// none when the service did not answer. Takes the state lock itself.
std::optional<std::string> service_info(state::AppState& app,
                                        const svc::ServiceAccess& access = svc::service_access());

// service_info, then the status.
Result<svc::ServiceStatus> query_service_status_blocking(
    state::AppState& app, const svc::ServiceAccess& access = svc::service_access());

}  // namespace ombrel::engine
