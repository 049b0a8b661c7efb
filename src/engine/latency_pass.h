#pragma once
// The latency pass: every server of the stored subscription measured at once, beside the
// connection and without touching it. One extra core, the probe core, gives each server a
// SOCKS inbound of its own that leads straight to that server's outbound; two sweeps probe
// through every inbound, and each result goes to the probe history and to the page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ombrel/common/json.h"

namespace ombrel::state {
class AppState;
}

namespace ombrel::engine {

// Probes that run at the same time in one sweep.
inline constexpr std::size_t kProbesInFlight = 8;
// The pause between the starts of a sweep's first probes (see sweep in latency_pass.cpp).
inline constexpr std::chrono::milliseconds kProbeStagger{5};
// The time limit of one probe.
inline constexpr std::chrono::seconds kPassProbeLimit{7};

// One server as the pass copies it at its start.
struct ProbeTarget {
    std::string id;
    json::CompactValue outbound;
};

// The probe core's configuration, as the compact JSON text the core reads (objects with their
// keys in ascending order): for the i-th server (from 0) a SOCKS inbound "in{i}" on 127.0.0.1
// at ports[i] without UDP, a copy of its outbound tagged "p{i}" and a rule from the one to
// the other; then the outbound "direct" (freedom), last. No DNS, stats, metrics, policy or
// sniffing. `ports` holds one port per server. Written piece by piece: a thousand servers'
// configuration is never held as a parsed value.
std::string build_probe_config(const std::vector<ProbeTarget>& servers,
                               const std::vector<std::uint16_t>& ports);

// Measures every server of the stored subscription: sets `pinging` (for the subscription
// generation it measures) and publishes, starts the probe core, probes every server twice
// (the second sweep after the whole first one), at most kProbesInFlight at a time, records
// each result with record_probe and emits it as the event "ping" {"id", "ms" (null when the
// probe failed)} as it ends; then stops the core, clears `pinging` and publishes. Returns at
// once, with no effect, while another pass runs for the same subscription or when no
// subscription with servers is stored; a pass still running for a subscription that has been
// replaced or removed gives way: it records and emits nothing more, takes no further server,
// and leaves `pinging` to the newer pass ("latency pass stopped: the subscription changed
// meanwhile"). No free ports or a core that does not start: no probe and no event. A probe
// core start that lost a port to another program (wait_for_core_start) is made again on
// ports picked anew, up to kCoreStarts starts in all. A probe core that exits before its
// ports open (it could not read an outbound, or lost a port at its last start) is logged
// once ("latency pass: the probe core exited at start") and leaves the history alone, rather
// than marking every server dead; one that shares a port with another program at its last
// start is not probed either. `pinging` is cleared
// and published, and the probe core stopped, on every way out, an error included (which
// then leaves the pass). Never holds the state lock across a wait, a process start or stop,
// a probe or an event.
boost::asio::awaitable<void> run_probe_pass(std::shared_ptr<state::AppState> app);

}  // namespace ombrel::engine
