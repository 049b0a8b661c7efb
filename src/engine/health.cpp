/*
 * Ranks servers by their recent probe results and picks one for a connect: record_probe fills the
 * per-server history, server_health reduces it to a grade and median, and choose_server keeps the
 * lowest Health among the group's untried servers. It also supplies the labels and names shown for
 * a server and the test for keeping a kill-switch block, all over state the caller passes in.
 */
#include "engine/health.h"

#include <algorithm>

#include "state/state.h"

namespace ombrel::engine {

const store::Server* find_server(const std::optional<store::Subscription>& subscription,
                                 std::string_view id) {
    if (!subscription) return nullptr;
    for (const auto& server : subscription->servers)
        if (server.id == id) return &server;
    return nullptr;
}

void record_probe(state::ProbeHistory& history, std::string_view id, state::ProbeSample sample) {
    auto it = history.find(id);
    if (it == history.end()) it = history.emplace(std::string(id), state::ProbeQueue{}).first;
    // Samples join at the back and the oldest leave at the front, so the queue holds only the most
    // recent kProbeHistoryLength results.
    it->second.push_back(sample);
    while (it->second.size() > state::kProbeHistoryLength) it->second.pop_front();
}

bool answers_too_rarely(std::size_t answered, std::size_t samples) {
    // Integer form of answered/samples < 3/4: 4 of 6 gives 16 < 18, too rarely; 5 of 6 gives 20 <
    // 18, false.
    return 4 * answered < 3 * samples;
}

Health server_health(const state::ProbeHistory& history, const store::Server& server) {
    auto it = history.find(server.id);
    // An empty queue means no probe either.
    if (it == history.end() || it->second.empty()) return {1, 0};
    std::vector<std::uint32_t> answers;
    for (const auto& sample : it->second)
        if (sample) answers.push_back(*sample);
    // Probed but every sample failed: the worst grade.
    if (answers.empty()) return {3, 0};
    std::sort(answers.begin(), answers.end());
    std::uint8_t grade = answers_too_rarely(answers.size(), it->second.size()) ? 2 : 0;
    // For an even count this takes the upper middle: answers {20, 30, 40, 50} give index 2, median
    // 40.
    return {grade, answers[answers.size() / 2]};
}

bool server_in_group(const store::Server& server, const std::optional<std::string>& group) {
    if (group && *group == "LTE") return server.lte;
    // LTE servers belong to no group but "LTE", "*" and no group included.
    if (server.lte) return false;
    return !group || *group == "*" || server.country == *group;
}

std::optional<std::string> choose_server(const std::optional<store::Subscription>& subscription,
                                         const state::ProbeHistory& history,
                                         const std::optional<std::string>& id,
                                         const std::optional<std::string>& group,
                                         const std::vector<std::string>& tried) {
    if (!subscription) return std::nullopt;
    if (id) {
        // An explicit id bypasses group and tried, so a server outside the group or already tried
        // is still returned.
        if (find_server(subscription, *id)) return *id;
        return std::nullopt;
    }
    const store::Server* best = nullptr;
    Health best_health;
    for (const auto& server : subscription->servers) {
        if (!server_in_group(server, group)) continue;
        if (std::find(tried.begin(), tried.end(), server.id) != tried.end()) continue;
        Health health = server_health(history, server);
        // Only a strictly better server replaces the best, so the earliest wins ties.
        if (!best || health < best_health) {
            best = &server;
            best_health = health;
        }
    }
    if (!best) return std::nullopt;
    return best->id;
}

std::string server_label(const std::optional<store::Subscription>& subscription,
                         std::string_view id) {
    if (const store::Server* server = find_server(subscription, id))
        return server->remark + " (" + server->protocol + ")";
    return std::string(id);
}

std::string server_name(const std::optional<store::Subscription>& subscription,
                        std::string_view id) {
    if (const store::Server* server = find_server(subscription, id)) return server->name;
    return {};
}

bool kill_switch_should_hold(const state::StateInner& s) {
    return s.settings.mode == "tun" && s.settings.kill_switch && s.tunnel.may_block();
}

}  // namespace ombrel::engine
