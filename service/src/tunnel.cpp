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

bool same_tunnel(TunnelState& s, const StartParams& p) {
    return tunnel_running(s.child) && s.socks_port == p.socks_port &&
           s.direct_domains == p.direct_domains && s.direct_apps == p.direct_apps;
}

// Brings the kill switch in line with the request once the tunnel's adapter is up. An armed
// block moves to the adapter as it is now in one step, so it never lapses; without the kill
// switch asked for, it is lifted.
Result<void> settle_kill_switch(Tunnel& t, bool wanted) {
    auto& s = t.state;
    if (!wanted) {
        s.engine.reset();
        return {};
    }
    if (s.engine) return s.engine->follow_adapter();
    auto engine = t.hooks.arm_kill_switch();
    if (!engine) return std::move(engine).take_error();
    s.engine = std::move(*engine);
    return {};
}

// The running tunnel keeps its sing-box: only the kill switch follows the request. An armed
// block is re-aimed too, in case a failed restart left it on the adapter's previous self;
// with no adapter there is nothing to aim at, and the block stays as it is.
Result<void> match_kill_switch(Tunnel& t, bool wanted) {
    if (wanted && t.state.engine && !t.hooks.adapter_present()) return {};
    return settle_kill_switch(t, wanted);
}

// A restart that fails while the kill switch is asked for keeps the block that was in
// force: the machine stays closed rather than opening up behind the user's back, and the
// error goes to the log as well as to the caller. Otherwise the block goes.
Error failed_restart(TunnelState& s, std::optional<WfpEngine> block, bool wanted, Error error) {
    if (block && wanted) {
        s.engine = std::move(block);
        log_line("tunnel start failed; kill switch keeps traffic blocked: " + error.text);
    }
    return error;
}

void end_child(std::optional<platform::Process>& child) {
    if (!child) return;
    auto old = std::exchange(child, std::nullopt);
    (void)old->kill();
    (void)old->wait();
}

// Writes the configuration and starts sing-box with its output appended to the log.
Result<platform::Process> launch_singbox(const StartParams& p) {
    const auto dir = service_install_dir();
    const auto config = dir / "sing-box.json";
    std::string text =
        json::to_compact(build_singbox_config(p.socks_port, p.direct_domains, p.direct_apps));
    if (auto w = platform::write_file_shared(config, text); !w)
        return make_error("write config: " + w.error());
    auto log = platform::AppendFile::open(dir / kServiceLogName);
    if (!log) return std::move(log).take_error();
    platform::ProcessOptions options;
    options.program = dir / platform::exe_name("sing-box");
    options.args = {"run", "-c", platform::path_to_utf8(config)};
    options.working_dir = dir;
    options.stdout_mode = platform::StdioMode::file;
    options.stderr_mode = platform::StdioMode::file;
    options.output_file = &*log;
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

bool tunnel_running(std::optional<platform::Process>& child) {
    if (!child) return false;
    auto exited = child->try_wait();
    return exited.ok() && !exited->has_value();
}

void stop_tunnel(TunnelState& s) {
    s.engine.reset();
    end_child(s.child);
}

Result<void> start_tunnel(Tunnel& t, std::uint64_t session, const StartParams& p) {
    std::lock_guard lock(t.mutex);
    auto& s = t.state;
    s.owner = session;
    if (same_tunnel(s, p)) return match_kill_switch(t, p.kill_switch);

    // An armed kill switch stays in force while the tunnel restarts.
    std::optional<WfpEngine> held = std::exchange(s.engine, std::nullopt);
    end_child(s.child);
    for (int i = 0; i < kOldAdapterChecks && t.hooks.adapter_present(); ++i)
        t.hooks.pause(kAdapterPause);

    auto child = launch_singbox(p);
    if (!child)
        return failed_restart(s, std::move(held), p.kill_switch, std::move(child).take_error());
    s.child = std::move(*child);
    s.socks_port = p.socks_port;
    s.direct_domains = p.direct_domains;
    s.direct_apps = p.direct_apps;
    s.engine = std::move(held);

    for (int i = 0; i < kNewAdapterChecks; ++i) {
        if (!tunnel_running(s.child)) break;
        if (t.hooks.adapter_present()) {
            // A block that cannot move stays on the old adapter; a fresh arming that fails
            // leaves none. Either way sing-box runs on.
            if (auto settled = settle_kill_switch(t, p.kill_switch); !settled)
                return failed_restart(s, std::exchange(s.engine, std::nullopt), p.kill_switch,
                                      std::move(settled).take_error());
            log_line("tunnel up on SOCKS 127.0.0.1:" + std::to_string(p.socks_port) +
                     ", kill switch " + (p.kill_switch ? "on" : "off"));
            return {};
        }
        t.hooks.pause(kAdapterPause);
    }
    std::optional<WfpEngine> block = std::exchange(s.engine, std::nullopt);
    stop_tunnel(s);
    return failed_restart(s, std::move(block), p.kill_switch, make_error("tun_failed"));
}

}  // namespace ombrel::service
