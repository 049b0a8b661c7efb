#pragma once
// The probe history the shared state keeps: the recent probe results of every server.
// Written only through engine::record_probe, which keeps each queue at its length.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ombrel::state {

// One probe result: the latency in whole milliseconds, none when the server did not answer.
using ProbeSample = std::optional<std::uint32_t>;

// The recent results of one server, oldest first, at most kProbeHistoryLength of them.
using ProbeQueue = std::deque<ProbeSample>;

// The probe history of the shared state: server id to its recent results.
using ProbeHistory = std::map<std::string, ProbeQueue, std::less<>>;

inline constexpr std::size_t kProbeHistoryLength = 6;

}  // namespace ombrel::state
