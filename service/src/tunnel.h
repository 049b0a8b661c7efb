#pragma once
// The one tunnel of the service: a sing-box child that makes the TUN adapter "Ombrel" and
// carries the machine's traffic into the client's SOCKS port, and optionally the kill
// switch. The record and its one lock live inside Tunnel; every operation takes the lock
// itself, and a start holds it from its first step to its last, so that "status", "stop"
// and the end of a session wait for a start under way.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kill_switch.h"
#include "ombrel/platform/process.h"
#include "ombrel/common/result.h"
#include "start_params.h"

namespace ombrel::service {

// What the tunnel asks of the machine besides files and processes; tests put in their own.
struct TunnelHooks {
    std::function<bool()> adapter_present;
    std::function<Result<WfpEngine>()> arm_kill_switch;
    std::function<void(std::chrono::milliseconds)> pause;
};

// The adapter lookup, the kill switch and a plain sleep.
TunnelHooks system_tunnel_hooks();

// What "status" reports, and who owns the tunnel.
struct TunnelStatus {
    bool kill_switch = false;      // the block is in force
    bool running = false;          // sing-box exists and has not exited
    std::uint16_t socks_port = 0;  // of the configuration started last; kept after a stop
    std::uint64_t owner = 0;       // session number of the latest "start"; 0 = none
    std::string name;              // the name the latest start gave its tunnel; "" = none
};

// Shared by the service's run loop, every pipe session and a running start. Every member
// function may be called from any thread; all but owned_by wait for a start under way, so
// none belongs on a thread that must stay responsive.
class Tunnel {
  public:
    explicit Tunnel(TunnelHooks hooks = system_tunnel_hooks());
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;
    // Releases what is held without ending sing-box (close does that) and lifts the block.
    ~Tunnel();

    // Starts the tunnel, restarts it with new parameters, or, when the running tunnel
    // already has these parameters, only arms or lifts the kill switch. The session becomes
    // the owner first, whatever the outcome. Blocks for up to about 5 s waiting for an old
    // adapter to go and 10 s for the new one to appear. Errors: "write config: {}", the
    // bare OS text when the log cannot be opened or its handle duplicated, "start sing-box:
    // {}", "tun_failed" (sing-box ended, or no adapter within the limit), the kill switch's
    // own, or "service stopping" after close (nothing is done then).
    // A block that is in force when a restart begins stays in force throughout: with the
    // kill switch asked for, it moves to the new adapter in one step, and a restart that
    // fails keeps it (and logs "tunnel start failed; kill switch keeps traffic blocked:
    // {error}") rather than opening the machine up. Without the kill switch asked for, it
    // is lifted.
    // The start's name (valid_tunnel_name, else none) becomes the tunnel's, with its owner.
    Result<void> start(std::uint64_t session, const StartParams& params,
                       std::string_view name = {});

    // The "stop" request, from any session: lifts the kill switch, ends sing-box (exit code
    // 1) and waits for it, clears the owner and logs "tunnel stopped by the app". The port
    // and the lists stay. Nothing to end on an empty record.
    void stop();

    // A stop that names the tunnel it ends: carried out, as stop, only while the latest start
    // gave its tunnel that name; otherwise nothing changes ("stop for another tunnel
    // ignored"): a later start has made the tunnel in force since the stop was decided.
    // Whether it was carried out.
    bool stop_named(std::string_view name);

    TunnelStatus status();

    // The end of a session's connection. When it owns the tunnel, the owner is cleared and
    // the tunnel removed ("app session ended; tunnel removed"), unless the kill switch is
    // armed: then sing-box and the block stay ("app session ended; kill switch keeps
    // traffic blocked"). Any other session's end changes nothing.
    void release(std::uint64_t session);

    // The end of the service: lifts the kill switch and ends sing-box whatever its owner,
    // and refuses every later start, so that no tunnel outlives the service.
    void close();

    // Whether the session owns the tunnel, answered at once, also while a start runs (the
    // start under way has made its session the owner already).
    bool owned_by(std::uint64_t session) const { return session != 0 && owner_ == session; }

  private:
    struct TunnelState {
        std::optional<platform::Process> child;   // sing-box, running or exited
        std::optional<WfpEngine> engine;          // present exactly while the block is in force
        std::vector<std::string> direct_domains;  // of the configuration started last
        std::vector<std::string> direct_apps;
        std::uint16_t socks_port = 0;  // of the configuration started last; kept after a stop
        bool closed = false;           // the service is ending: no more starts
    };

    Result<void> start_locked(const StartParams& params);
    void stop_locked();
    Result<void> settle_kill_switch(bool wanted);
    Result<void> match_kill_switch(bool wanted);
    Error failed_restart(std::optional<WfpEngine> block, bool wanted, Error error);

    const TunnelHooks hooks_;
    std::mutex mutex_;
    TunnelState state_;  // only with mutex_
    // Written only with mutex_ held; read without it by owned_by.
    std::atomic<std::uint64_t> owner_{0};
    std::string name_;  // of the latest start; only with mutex_
};

}  // namespace ombrel::service
