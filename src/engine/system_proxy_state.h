#pragma once
// The system proxy as the shared state records it: the backup kept in the settings and the
// application log's account of a restore.

#include <cstdint>
#include <optional>

#include "net/system_proxy.h"
#include "store/records.h"

namespace ombrel::state {
class AppState;
struct StateInner;
}  // namespace ombrel::state

namespace ombrel::engine {

// With a backup: restore_system_proxy, then the log line "[app] system proxy: {outcome}".
// Without a backup but with our port: our proxy, when it is still in force, is switched off
// and its server and bypass list removed (SwitchedOff), and the outcome is logged the same
// way. Without either: nothing. Callers take the backup out of the settings (and the port
// out of proxy_port) first.
void restore_proxy_and_log(state::AppState& app, std::optional<store::ProxyBackup> backup,
                           std::optional<std::uint16_t> our_port,
                           net::ProxyPlatform& platform = net::system_proxy_platform());

// What a connection's end takes out of the state to give the system proxy back.
struct ProxyHandBack {
    std::optional<store::ProxyBackup> backup;
    std::optional<std::uint16_t> port;  // ours, as written into the system proxy
    // For a backup that the start could not judge: the port of ours it is judged against.
    std::optional<std::uint16_t> judge_port;
};

// Takes `proxy_backup` out of the settings and `proxy_port` out of the state (both become
// none). A backup that the start could not judge goes with the configured HTTP port, the
// port a run that ended without giving it back had written. Call under the state lock.
ProxyHandBack take_proxy_hand_back(state::StateInner& s);

// restore_proxy_and_log with what was taken. A backup the start could not judge, with no
// port of ours in force now, goes back only while the system proxy is still
// "127.0.0.1:{judge_port}": otherwise the user has set a proxy of their own since, which it
// must not overwrite.
void give_proxy_back(state::AppState& app, ProxyHandBack taken,
                     net::ProxyPlatform& platform = net::system_proxy_platform());

// Switches the system proxy off (ProxyEnable 0, then the notifications) and leaves its
// server, bypass and phone-book entries alone; then saves the settings. When the settings
// hold no proxy_backup, the current settings are read first, outside the state lock, and
// stored unless a backup appeared meanwhile; a failed read stores nothing. Nothing is
// written or notified when the key does not open. Takes the state lock itself.
// With a connection generation it acts for that connection only: nothing at all once the
// state's generation differs, and the backup is stored only under the lock while the
// generation is unchanged. So a switch-off that raced with a disconnect never leaves behind a
// backup that the disconnect has already given back (it would later be written back over the
// user's own settings). True when it went ahead.
bool switch_off_system_proxy(state::AppState& app,
                             net::ProxyPlatform& platform = net::system_proxy_platform(),
                             std::optional<std::uint64_t> generation = std::nullopt);

}  // namespace ombrel::engine
