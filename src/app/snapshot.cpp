/*
 * Builds the page's snapshot from the shared state: ui_snapshot takes the lock and hands the
 * locked inner state to snapshot_of, which assembles the subscription, connection, latency and
 * device parts through the small helpers above it. Absent optional values become JSON null, so
 * keys stay present. Latency results come from each server's probe history, and the subscription
 * link passes through mask_subscription_url before it goes out.
 */
#include "app/snapshot.h"

#include "engine/health.h"
#include "ombrel/common/text.h"
#include "state/state.h"

namespace ombrel::app {
namespace {

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// Only these seven fields of a server go out; exit_country is null when unknown.
json::Value server_value(const store::Server& server) {
    return {{"country", server.country},
            {"exit_country", optional_text(server.exit_country)},
            {"id", server.id},
            {"lte", server.lte},
            {"name", server.name},
            {"protocol", server.protocol},
            {"remark", server.remark}};
}

// Servers keep the subscription's order; the raw link never leaves, only its masked form.
json::Value sub_value(const store::Subscription& sub) {
    json::Value servers = json::Value::array();
    for (const auto& server : sub.servers) servers.push_back(server_value(server));
    return {{"info", store::sub_info_to_value(sub.info)},
            {"servers", std::move(servers)},
            {"url_masked", mask_subscription_url(sub.url)}};
}

// `since` is null while unset; `blocked` comes from shows_block rather than a stored flag.
json::Value conn_value(const state::StateInner& inner) {
    return {{"blocked", state::shows_block(inner)},
            {"error", optional_text(inner.error)},
            {"exit", store::exit_info_to_value(inner.exit)},
            {"proxy_taken", optional_text(inner.proxy_taken)},
            {"server_id", optional_text(inner.server_id)},
            {"since", inner.since ? json::Value(*inner.since) : json::Value(nullptr)},
            {"status", state::status_text(inner.status)}};
}

}  // namespace

std::string mask_subscription_url(std::string_view url) {
    std::size_t slash = url.rfind('/');
    if (slash == std::string_view::npos) return std::string(url);
    // The segment is split into code points so the 4-and-4 cut never splits a multibyte character.
    auto segment = utf8_to_code_points(url.substr(slash + 1));
    // The stored link is valid UTF-8; anything else is hidden whole rather than cut blind.
    if (!segment) return std::string(url.substr(0, slash + 1)) + "••••••";
    // A segment of 8 characters or fewer is returned whole, e.g. "…/abcdefgh"; a trailing "/"
    // gives an empty segment and the link unchanged.
    if (segment->size() < 9) return std::string(url);
    // E.g. "…/abcdefghij" (10 characters) becomes "…/abcd••••••ghij".
    return std::string(url.substr(0, slash)) + "/" +
           code_points_to_utf8(std::u32string_view(*segment).substr(0, 4)) + "••••••" +
           code_points_to_utf8(std::u32string_view(*segment).substr(segment->size() - 4));
}

json::Value snapshot_of(const state::AppState& app, const state::StateInner& inner) {
    json::Value pings = json::Value::object();
    json::Value unstable = json::Value::array();
    // Servers with no samples get neither a ping nor an unstable mark; the ping is the latest
    // sample, null when that probe went unanswered.
    for (const auto& [id, samples] : inner.probe_history) {
        if (samples.empty()) continue;
        pings[id] = samples.back() ? json::Value(*samples.back()) : json::Value(nullptr);
        std::size_t answered = 0;
        for (const auto& sample : samples) answered += sample.has_value();
        // A server that never answered is not listed as unstable, only one that answered at least
        // once but too rarely.
        if (answered >= 1 && engine::answers_too_rarely(answered, samples.size()))
            unstable.push_back(id);
    }
    auto best = engine::choose_server(inner.subscription, inner.probe_history, std::nullopt,
                                      std::string("*"), {});

    json::Value snapshot = json::Value::object();
    snapshot["sub"] = inner.subscription ? sub_value(*inner.subscription) : json::Value(nullptr);
    snapshot["settings"] = store::settings_to_value(inner.settings);
    snapshot["conn"] = conn_value(inner);
    snapshot["pings"] = std::move(pings);
    snapshot["best"] = optional_text(best);
    snapshot["unstable"] = std::move(unstable);
    // A pass whose subscription has been replaced or removed is no longer measuring this list.
    snapshot["pinging"] = inner.pinging && inner.pinging_for == inner.subscription_generation;
    snapshot["home"] = store::exit_info_to_value(inner.home);
    // Only the first 8 characters of the hardware id go out.
    snapshot["device"] = {{"hwid", app.device.hwid.substr(0, 8)},
                          {"name", app.device.device_name},
                          {"os", app.device.os_version}};
    snapshot["version"] = app.version;
    snapshot["update"] = inner.update ? *inner.update : json::Value(nullptr);
    snapshot["service"] = inner.service;
    snapshot["updating"] = inner.updating;
    return snapshot;
}

json::Value ui_snapshot(state::AppState& app) {
    // Holding the lock for the whole build keeps every part of the snapshot from the same moment.
    return app.with_lock([&](state::StateInner& inner) { return snapshot_of(app, inner); });
}

}  // namespace ombrel::app
