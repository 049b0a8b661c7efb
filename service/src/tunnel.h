#pragma once
// The one tunnel of the service: a sing-box child that makes the TUN adapter "Ombrel" and
// carries the machine's traffic into the client's SOCKS port, and optionally the kill
// switch. One mutex guards the whole record; a start holds it from first step to last.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kill_switch.h"
#include "ombrel/platform/process.h"
#include "ombrel/common/result.h"
#include "start_params.h"

namespace ombrel::service {

struct TunnelState {
    std::optional<platform::Process> child;   // sing-box, running or exited
    std::optional<WfpEngine> engine;          // present exactly while the kill switch is armed
    std::vector<std::string> direct_domains;  // of the configuration started last
    std::vector<std::string> direct_apps;
    std::uint64_t owner = 0;       // session number of the latest "start"; 0 = none
    std::uint16_t socks_port = 0;  // of the configuration started last; kept after a stop
};

// What the tunnel asks of the machine besides files and processes; tests put in their own.
struct TunnelHooks {
    std::function<bool()> adapter_present;
    std::function<Result<WfpEngine>()> arm_kill_switch;
    std::function<void(std::chrono::milliseconds)> pause;
};

// The adapter lookup, the kill switch and a plain sleep.
TunnelHooks system_tunnel_hooks();

// The record and its mutex, shared by the service's run loop, every pipe session and a
// running start.
struct Tunnel {
    explicit Tunnel(TunnelHooks h = system_tunnel_hooks()) : hooks(std::move(h)) {}

    std::mutex mutex;
    TunnelState state;  // only with the mutex held
    const TunnelHooks hooks;
};

// Starts the tunnel, restarts it with new parameters, or, when the running tunnel already
// has these parameters, only arms or lifts the kill switch. The caller's session becomes
// the owner first, whatever the outcome. Takes the mutex for its whole run: up to about 5 s
// waiting for an old adapter to go and 10 s for the new one to appear. Errors: "write
// config: {}", the bare OS text when the log cannot be opened, "start sing-box: {}",
// "tun_failed" (sing-box ended, or no adapter within the limit), or the kill switch's own.
// A block that is in force when a restart begins stays in force throughout: with the kill
// switch asked for, it moves to the new adapter in one step, and a restart that fails keeps
// it (and logs "tunnel start failed; kill switch keeps traffic blocked: {error}") rather
// than opening the machine up. Without the kill switch asked for, it is lifted.
Result<void> start_tunnel(Tunnel& tunnel, std::uint64_t session, const StartParams& params);

// With the mutex held: lifts the kill switch, then ends sing-box (exit code 1) and waits
// for it. The owner, the port and the lists stay. Nothing to do on an empty record.
void stop_tunnel(TunnelState& state);

// With the mutex held: whether sing-box exists and has not exited (a failed query counts
// as not running). An exited child stays in the record.
bool tunnel_running(std::optional<platform::Process>& child);

}  // namespace ombrel::service
