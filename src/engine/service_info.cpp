/*
 * Records in the shared state what the service's version handshake returned, and pairs that
 * refresh with a status query. Both calls to the service are made outside the state lock.
 */
#include "engine/service_info.h"

#include <utility>

#include "state/state.h"

namespace ombrel::engine {

std::optional<std::string> service_info(state::AppState& app, const svc::ServiceAccess& access) {
    auto version = svc::service_hello(access);
    json::Value info = json::Value::object({
        {"installed", version.ok()},
        {"outdated", version.ok() && *version != kServiceVersion},
        {"version", version.ok() ? json::Value(*version) : json::Value(nullptr)},
    });
    // Only the assignment runs under the lock, and the service was asked before it.
    app.with_lock([&](state::StateInner& s) { s.service = std::move(info); });
    if (!version) return std::nullopt;
    return std::move(*version);
}

Result<svc::ServiceStatus> query_service_status_blocking(state::AppState& app,
                                                         const svc::ServiceAccess& access) {
    (void)service_info(app, access);
    return svc::service_tunnel_status(access);
}

}  // namespace ombrel::engine
