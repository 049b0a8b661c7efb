#pragma once
// The client side of the service's pipe: one JSON request line, one JSON reply line, on a
// connection of its own for every request except the tunnel start, whose connection stays
// open because it owns the tunnel.
//
// Every operation blocks the calling thread, and every exchange has a time limit, so a
// service that hangs can never hold a thread (or the state lock of a caller that must
// call under it) for longer than that. A connection is believed only after the process
// serving it has been found to be the service (ServiceAccess::is_service): any program
// could claim the pipe's name and report a tunnel and a kill switch that don't exist.
//
// Error texts: "service_missing" (no pipe), "service_busy:{os error}" (20 opens failed),
// "service_untrusted" (the server is not the service), "service_timeout" (no reply in
// time; the connection is closed), "service_bad_reply" (not JSON), "service_error" (not
// ok, no error text), the reply's own "error" text, "stream did not contain valid UTF-8",
// or the OS error text of a failed write or read.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/common/json.h"
#include "ombrel/common/service_protocol.h"
#include "ombrel/common/result.h"
#include "svc/tun_session.h"

namespace ombrel::platform {
class PipeStream;
struct ElevatedRun;
}  // namespace ombrel::platform

namespace ombrel::svc {

// How the client reaches the service. The defaults are the product's; tests change them.
struct ServiceAccess {
    // Whether the process serving a new connection is the service. Default: it runs as
    // the system's privileged account (platform::PipeStream::peer_is_privileged).
    std::function<bool(const platform::PipeStream&)> is_service;
    // The longest wait for a reply: "hello" and "status" (a question, asked where commands
    // wait behind it: a service that does not answer it soon is not answering), "stop" (which
    // may wait behind a tunnel start), "start" (up to about 15 s of waiting for the adapter in
    // the service, plus the kill switch).
    std::chrono::milliseconds hello_limit{5000};
    std::chrono::milliseconds request_limit{30000};
    std::chrono::milliseconds start_limit{60000};
    // The installation's wait for the service to answer.
    int install_hello_tries = 30;
    std::chrono::milliseconds install_hello_pause{200};
};

// The access in use: the product's unless a test replaced it. Thread-safe.
ServiceAccess service_access();
// Replaces the access for the whole process and returns the previous one. For tests that
// drive the engine, whose calls use the access in use.
ServiceAccess set_service_access(ServiceAccess access);

// Opens the pipe: up to 20 attempts 100 ms apart; "service_missing" at once when there is
// no pipe; "service_busy:{}" with the last error after 20 failures; "service_untrusted"
// when the server is not the service.
Result<ServiceConnection> connect_pipe(const ServiceAccess& access = service_access());

// Writes the request as one compact JSON line and reads one reply line within the limit
// (bytes after its line feed are dropped). The reply, when it is an object whose "ok" is
// true; otherwise the error texts above. After a time-out the connection is closed, so a
// late reply can never be taken for the answer to a later request.
Result<json::Value> pipe_exchange(ServiceConnection& connection, const json::Value& request,
                                  std::chrono::milliseconds limit);

// Connects, exchanges and closes.
Result<json::Value> service_call(const json::Value& request, std::chrono::milliseconds limit,
                                 const ServiceAccess& access = service_access());

// The service's version ("" when the reply has no text "version").
Result<std::string> service_hello(const ServiceAccess& access = service_access());
// The whole status reply: {"kill_switch", "ok", "running", "socks_port"[, "tunnel"]}, within
// the hello limit: the status is asked under the tunnel lane, where every command waits for it.
Result<json::Value> service_status(const ServiceAccess& access = service_access());

// What the service's status says of its tunnel: the one reading of the reply that the rest
// of the client acts on. Only the JSON value true counts for a flag; a missing member, or
// any other value, reads as false.
struct ServiceStatus {
    bool running = false;      // sing-box runs
    bool kill_switch = false;  // the block is armed, whether or not sing-box still runs
    std::string tunnel;        // the name the latest start gave the tunnel ("": none)
    // Whether anything of a tunnel is in force: a running tunnel, or an armed block that
    // closes the network as long as it stays, even over a sing-box that has died.
    bool in_force() const { return running || kill_switch; }
    bool operator==(const ServiceStatus&) const = default;
};
ServiceStatus read_service_status(const json::Value& reply);
// service_status, read.
Result<ServiceStatus> service_tunnel_status(const ServiceAccess& access = service_access());
Result<void> service_stop(const ServiceAccess& access = service_access());
// The stop of the tunnel of that name alone: whether the service ended it (false: a later
// start has made another tunnel since). A service that does not know names stops whatever
// runs, and counts as having ended it.
Result<bool> service_stop_named(std::string_view tunnel,
                                const ServiceAccess& access = service_access());

// {"cmd":"start","direct_apps":[...],"direct_domains":[...],"kill_switch":b,"socks_port":n}:
// the start record's own JSON form.
using ombrel::start_request;

// Sends "start" on the session's own connection, which stays open, naming the tunnel by the
// session's name; on success the session holds the new parameters, on failure it is left as
// it was.
Result<void> service_start_call(TunSession& session, const TunParams& params,
                                const ServiceAccess& access = service_access());

// What a tunnel start is, besides its parameters.
struct StartOptions {
    // The name the start gives the tunnel ("": none), kept in the session it returns.
    std::string tunnel;
    // Asked once a new connection is open, right before the start is written on it: false
    // sends nothing and fails with kStartNotWanted (the decision it was made for is gone).
    std::function<bool()> still_wanted;
    // After a failure on the kept connection that broke it, the start is made again on a new
    // connection only when the service ended it, not when it did not answer in time: a change
    // of a live tunnel's kill switch. Otherwise after either, as a connect's start. A start
    // that the service refused is never made again: its connection stands (TunnelStart::kept).
    bool again_only_when_lost = false;
};
inline constexpr std::string_view kStartNotWanted = "start_not_wanted";
// The error of an exchange that got no reply within its limit.
inline constexpr std::string_view kServiceTimeout = "service_timeout";

// What a tunnel start came to.
struct TunnelStart {
    // The session that owns the tunnel now, or the error of the last try.
    Result<TunSession> session;
    // A start request was written to the service, which may have acted on it even where no
    // reply came; false: nothing of this start reached it.
    bool sent = false;
    // The start went over a connection opened for it, not over the kept one: the service made
    // a new tunnel (the kept connection's was gone with it, after a restart, say).
    bool new_connection = false;
    // The last try's connection broke under it (a write or read failed, the service's end
    // closed, or no reply came in time): the error is the system's word, not the service's.
    bool lost = false;
    // The service refused the start on the kept connection with its own answer, over a
    // connection that stands: the previous session, handed back still owning the tunnel, with
    // the parameters of its last start (its name is the one this start gave it, which the
    // service has taken). The error is the service's.
    std::optional<TunSession> kept{};
};

// Starts the tunnel: first on the previous session's connection when one is given. When the
// service refuses it there, that session comes back (TunnelStart::kept) and nothing more is
// tried; when that connection breaks, it is closed (ending its ownership) before a new one is
// opened for the start (see StartOptions::again_only_when_lost).
TunnelStart start_service_blocking(TunParams params, std::optional<TunSession> previous,
                                   const ServiceAccess& access = service_access(),
                                   const StartOptions& options = {});

// The service program shipped among the client's resources: "service/ombrel-svc.exe" in
// the resource folder (the client's own folder).
std::filesystem::path bundled_service_program(const std::filesystem::path& resource_dir);

// What an elevated run of the installer means: "service_install_cancelled",
// "service_install:{os error}", "service_install:exit {code}" (unsigned), or none when it
// exited with 0.
std::optional<std::string> installer_failure(const platform::ElevatedRun& run);

// Runs the bundled service program of the resource folder elevated with "install", waits
// for it, then asks the service for its version until it answers (30 tries, 200 ms apart).
// Only that program is ever elevated: when it is missing the installation fails, and no
// other path is tried. "service_install_cancelled" (the user declined),
// "service_install:{os error}" (not started, the program missing included),
// "service_install:exit {code}", or "service_install:not responding".
Result<void> install_service_blocking(const std::filesystem::path& resource_dir,
                                      const ServiceAccess& access = service_access());

// The texts of the present paths without their extended-length prefix, in order: the
// direct_apps of the tunnel start.
std::vector<std::string> direct_app_paths(
    const std::vector<std::optional<std::filesystem::path>>& paths);

}  // namespace ombrel::svc
