#include "tunnel.h"

#include <thread>

#include "ombrel/shared/service_files.h"
#include "ombrel/platform/files.h"
#include "ombrel/platform/paths.h"
#include "service_log.h"
#include "singbox_config.h"

namespace ombrel::service {
namespace {

using namespace std::chrono_literals;

constexpr int kOldAdapterChecks = 50;
constexpr int kNewAdapterChecks = 100;
constexpr auto kAdapterPause = 100ms;

// Whether sing-box exists and has not exited (a failed query counts as not running). An
// exited child stays in the record.
bool child_running(std::optional<platform::Process>& child) {
    if (!child) return false;
    auto exited = child->try_wait();
    return exited.ok() && !exited->has_value();
}

void end_child(std::optional<platform::Process>& child) {
    if (!child) return;
    auto old = std::exchange(child, std::nullopt);
    (void)old->kill();
    (void)old->wait();
}

// Writes the configuration and starts sing-box with its output appended to the log: its
// standard output through a second handle of the log, its standard error through the log's
// own. Opening the log and duplicating its handle report the system's text alone.
Result<platform::Process> launch_singbox(const StartParams& p) {
    const auto dir = service_install_dir();
    const auto config = dir / "sing-box.json";
    std::string text =
        json::to_compact(build_singbox_config(p.socks_port, p.direct_domains, p.direct_apps));
    if (auto w = platform::write_file_shared(config, text); !w)
        return make_error("write config: " + w.error());
    auto log = platform::AppendFile::open(dir / kServiceLogName);
    if (!log) return std::move(log).take_error();
    auto log_copy = log->duplicate();
    if (!log_copy) return std::move(log_copy).take_error();
    platform::ProcessOptions options;
    options.program = dir / platform::exe_name("sing-box");
    options.args = {"run", "-c", platform::path_to_utf8(config)};
    options.working_dir = dir;
    options.stdout_mode = platform::StdioMode::file;
    options.stderr_mode = platform::StdioMode::file;
    options.stdout_file = &*log_copy;
    options.stderr_file = &*log;
    auto child = platform::Process::spawn(options);
    if (!child) return make_error("start sing-box: " + child.error());
    return child;
}

}  // namespace

TunnelHooks system_tunnel_hooks() {
    return TunnelHooks{
        [] { return find_tunnel_luid().has_value(); },
        [] { return arm_kill_switch(); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    };
}

Tunnel::Tunnel(TunnelHooks hooks) : hooks_(std::move(hooks)) {}

Tunnel::~Tunnel() = default;

Result<void> Tunnel::start(std::uint64_t session, const StartParams& params,
                           std::string_view name) {
    std::lock_guard lock(mutex_);
    if (state_.closed) return make_error("service stopping");
    owner_ = session;
    name_ = valid_tunnel_name(name) ? std::string(name) : std::string();
    return start_locked(params);
}

void Tunnel::stop() {
    std::lock_guard lock(mutex_);
    stop_locked();
    owner_ = 0;
    log_line("tunnel stopped by the app");
}

bool Tunnel::stop_named(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (name_.empty() || name_ != name) {
        log_line("stop for another tunnel ignored");
        return false;
    }
    stop_locked();
    owner_ = 0;
    log_line("tunnel stopped by the app");
    return true;
}

TunnelStatus Tunnel::status() {
    std::lock_guard lock(mutex_);
    return TunnelStatus{state_.engine.has_value(), child_running(state_.child), state_.socks_port,
                        owner_, name_};
}

void Tunnel::release(std::uint64_t session) {
    std::lock_guard lock(mutex_);
    if (session == 0 || owner_ != session) return;
    owner_ = 0;
    if (state_.engine) {
        log_line("app session ended; kill switch keeps traffic blocked");
        return;
    }
    stop_locked();
    log_line("app session ended; tunnel removed");
}

void Tunnel::close() {
    std::lock_guard lock(mutex_);
    state_.closed = true;
    stop_locked();
}

void Tunnel::stop_locked() {
    state_.engine.reset();
    end_child(state_.child);
}

// Brings the kill switch in line with the request once the tunnel's adapter is up. An armed
// block moves to the adapter as it is now in one step, so it never lapses; without the kill
// switch asked for, it is lifted.
Result<void> Tunnel::settle_kill_switch(bool wanted) {
    auto& s = state_;
    if (!wanted) {
        s.engine.reset();
        return {};
    }
    if (s.engine) return s.engine->follow_adapter();
    auto engine = hooks_.arm_kill_switch();
    if (!engine) return std::move(engine).take_error();
    s.engine = std::move(*engine);
    return {};
}

// The running tunnel keeps its sing-box: only the kill switch follows the request. An armed
// block is re-aimed too, in case a failed restart left it on the adapter's previous self;
// with no adapter there is nothing to aim at, and the block stays as it is.
Result<void> Tunnel::match_kill_switch(bool wanted) {
    if (wanted && state_.engine && !hooks_.adapter_present()) return {};
    return settle_kill_switch(wanted);
}

// A restart that fails while the kill switch is asked for keeps the block that was in
// force: the machine stays closed rather than opening up behind the user's back, and the
// error goes to the log as well as to the caller. Otherwise the block goes.
Error Tunnel::failed_restart(std::optional<WfpEngine> block, bool wanted, Error error) {
    if (block && wanted) {
        state_.engine = std::move(block);
        log_line("tunnel start failed; kill switch keeps traffic blocked: " + error.text);
    }
    return error;
}

Result<void> Tunnel::start_locked(const StartParams& p) {
    auto& s = state_;
    const bool same = child_running(s.child) && s.socks_port == p.socks_port &&
                      s.direct_domains == p.direct_domains && s.direct_apps == p.direct_apps;
    if (same) return match_kill_switch(p.kill_switch);

    // An armed kill switch stays in force while the tunnel restarts.
    std::optional<WfpEngine> held = std::exchange(s.engine, std::nullopt);
    end_child(s.child);
    for (int i = 0; i < kOldAdapterChecks && hooks_.adapter_present(); ++i)
        hooks_.pause(kAdapterPause);

    auto child = launch_singbox(p);
    if (!child)
        return failed_restart(std::move(held), p.kill_switch, std::move(child).take_error());
    s.child = std::move(*child);
    s.socks_port = p.socks_port;
    s.direct_domains = p.direct_domains;
    s.direct_apps = p.direct_apps;
    s.engine = std::move(held);

    for (int i = 0; i < kNewAdapterChecks; ++i) {
        if (!child_running(s.child)) break;
        if (hooks_.adapter_present()) {
            // A block that cannot move stays on the old adapter; a fresh arming that fails
            // leaves none. Either way sing-box runs on.
            if (auto settled = settle_kill_switch(p.kill_switch); !settled)
                return failed_restart(std::exchange(s.engine, std::nullopt), p.kill_switch,
                                      std::move(settled).take_error());
            log_line("tunnel up on SOCKS 127.0.0.1:" + std::to_string(p.socks_port) +
                     ", kill switch " + (p.kill_switch ? "on" : "off"));
            return {};
        }
        hooks_.pause(kAdapterPause);
    }
    std::optional<WfpEngine> block = std::exchange(s.engine, std::nullopt);
    stop_locked();
    return failed_restart(std::move(block), p.kill_switch, make_error("tun_failed"));
}

}  // namespace ombrel::service
