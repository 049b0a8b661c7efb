#pragma once
// Server health from the recent probe results, the choice of the best server of a group,
// the names that the log and the notifications give a server, and whether a kill-switch
// block must stay in force. Everything here reads or changes pieces of the shared state that
// the caller passes in; the caller holds the state lock.

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/probe_history.h"
#include "store/records.h"

namespace ombrel::state {
struct StateInner;
}

namespace ombrel::engine {

// Lower is better: compared by grade first, then by the median latency.
//   0  probed, at least three quarters of the samples answered; median of the answers
//   1  never probed; median 0
//   2  probed, some answered but fewer than three quarters; median of the answers
//   3  probed, none answered; median 0
struct Health {
    std::uint8_t grade = 1;
    std::uint32_t median = 0;
    auto operator<=>(const Health&) const = default;
};

// Appends one result to the server's queue, creating it, and keeps the newest six.
void record_probe(state::ProbeHistory& history, std::string_view id, state::ProbeSample sample);

// True when answered of samples is fewer than three quarters: the mark of a server that
// answers only some of the time.
bool answers_too_rarely(std::size_t answered, std::size_t samples);

Health server_health(const state::ProbeHistory& history, const store::Server& server);

// True when the server belongs to the group: "LTE" selects the LTE servers; "*" and no
// group select every other server; any other text selects the servers of that exact country
// code that are not LTE servers.
bool server_in_group(const store::Server& server, const std::optional<std::string>& group);

// With an id: that id when a server of the subscription has it (group and tried are not
// looked at). Without: the healthiest server of the group whose id is not in `tried`, the
// earliest in the subscription among equals. None without a subscription or a candidate.
std::optional<std::string> choose_server(const std::optional<store::Subscription>& subscription,
                                         const state::ProbeHistory& history,
                                         const std::optional<std::string>& id,
                                         const std::optional<std::string>& group,
                                         const std::vector<std::string>& tried);

// The server of the subscription with that id, or null; valid while the subscription is.
const store::Server* find_server(const std::optional<store::Subscription>& subscription,
                                 std::string_view id);

// "{remark} ({protocol})" of the server with that id, or the id itself when the
// subscription has no such server.
std::string server_label(const std::optional<store::Subscription>& subscription,
                         std::string_view id);

// The display name of the server with that id, or the empty text.
std::string server_name(const std::optional<store::Subscription>& subscription,
                        std::string_view id);

// True when a kill-switch block must stay as a connection ends: TUN mode with the kill switch
// on, and a block that may be in force at the service (this connection's tunnel armed with it,
// a kept block, or an unknown that may hold one). Under the state lock.
bool kill_switch_should_hold(const state::StateInner& s);

}  // namespace ombrel::engine
