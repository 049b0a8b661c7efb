#include "engine/service_info.h"

#include <utility>

#include "state/state.h"

namespace ombrel::engine {

std::optional<std::string> service_info(AppState& app, const ServiceAccess& access) {
    auto version = service_hello(access);
    json::Value info = json::Value::object({
        {"installed", version.ok()},
        {"outdated", version.ok() && *version != kServiceVersion},
        {"version", version.ok() ? json::Value(*version) : json::Value(nullptr)},
    });
    app.with_lock([&](StateInner& s) { s.service = std::move(info); });
    if (!version) return std::nullopt;
    return std::move(*version);
}

Result<json::Value> query_service_status_blocking(AppState& app, const ServiceAccess& access) {
    (void)service_info(app, access);
    return service_status(access);
}

}  // namespace ombrel::engine
