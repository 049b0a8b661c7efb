#pragma once
// The per-user Windows system proxy: reading it into a ProxyBackup, pointing it at the
// client's HTTP inbound, giving the user's settings back, switching a dead local proxy off.
//
// The proxy lives in two places kept in step: the Internet Settings values of the current
// user, which WinINet reads for the LAN, and the per-connection options of every dial-up
// or VPN entry of the phone book. Every change ends with WinINet's settings-changed and
// refresh notifications, sent once.
//
// Every operation here that reads or writes those values holds one process-wide mutex for
// its whole run, so a take-over, a restore and a switch-off never interleave. That mutex
// is taken before the application state's lock, never while it is held: call these with
// the state lock released (debug builds check).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/platform/registry.h"
#include "ombrel/common/result.h"
#include "store/records.h"

namespace ombrel::net {

// HKEY_CURRENT_USER's Internet Settings key; opened, never created.
inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The bypass list the client writes while its proxy is in force.
inline constexpr std::string_view kProxyBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;<local>";

// How long a local proxy's port gets to accept a connection before it counts as dead.
inline constexpr std::chrono::milliseconds kLocalPortProbeLimit{300};

// A proxy on this computer named in a ProxyServer text, with the address it was named by.
struct LocalProxy {
    enum class Host { Ipv4Loopback, Ipv6Loopback, Localhost };  // 127.0.0.1, ::1, localhost
    Host host = Host::Ipv4Loopback;
    std::uint16_t port = 0;
    bool operator==(const LocalProxy&) const = default;
};

// The first local proxy of a ProxyServer text ("host:port" or "scheme=host:port;..."):
// each ";" piece is cut after its last "=", trimmed, cut after its last "://", split at
// its last ":"; the host, stripped of "[" and "]", must be 127.0.0.1, ::1 or localhost
// (any letter case); the port, without trailing "/", is decimal with an optional "+".
std::optional<LocalProxy> find_local_proxy(std::string_view server);
// Its port only.
std::optional<std::uint16_t> parse_proxy_port(std::string_view server);

// A TCP connection to 127.0.0.1 on the port opens within kLocalPortProbeLimit.
bool local_port_alive(std::uint16_t port);
// The same on the address the proxy was named by: ::1 for ::1, and for localhost either
// loopback address, so that an IPv6-only proxy is never judged dead.
bool local_proxy_alive(const LocalProxy& proxy);

// What the operations act on. The real one (system_proxy_platform) is the registry, the
// phone book, WinINet and TCP; tests substitute a recording fake.
class ProxyPlatform {
  public:
    // The open Internet Settings key.
    class Key {
      public:
        virtual ~Key() = default;
        // The value, nullopt when missing, or the OS error.
        virtual Result<std::optional<platform::RegValue>> get(std::string_view name) = 0;
        virtual Result<void> set(std::string_view name, const platform::RegValue& value) = 0;
        virtual Result<void> remove(std::string_view name) = 0;
    };

    virtual ~ProxyPlatform() = default;
    virtual Result<std::unique_ptr<Key>> open_settings(bool writable) = 0;
    // The phone book's entry names in the system's order; empty on failure.
    virtual std::vector<std::string> ras_connection_names() = 0;
    // One entry's options; nullopt when the query fails.
    virtual std::optional<store::ConnProxy> query_connection_proxy(const std::string& name) = 0;
    // Sets one entry's options; the outcome is not reported.
    virtual void set_connection_proxy(const store::ConnProxy& options) = 0;
    // The settings-changed notification, then the refresh.
    virtual void notify_settings_changed() = 0;
    virtual bool local_proxy_alive(const LocalProxy& proxy) = 0;
};

// The real one; lives as long as the process.
ProxyPlatform& system_proxy_platform();

// The user's current settings and the options of every phone-book entry that could be
// read, in phone-book order. Text values are read from REG_SZ, REG_EXPAND_SZ or
// REG_MULTI_SZ, ProxyEnable from a 4-byte REG_DWORD or REG_DWORD_BIG_ENDIAN; a missing
// value or one of another type is absent (ProxyEnable: 0). Fails, with the OS error text,
// when the key does not open or a value cannot be read: a backup made of a failed read
// would later delete the user's values.
Result<store::ProxyBackup> read_system_proxy(ProxyPlatform& platform = system_proxy_platform());

// "off" when ProxyEnable is not 1, else the ProxyServer text ("" when there is none).
std::string system_proxy_text(ProxyPlatform& platform = system_proxy_platform());

// Points the system proxy at "127.0.0.1:{port}": writes ProxyServer, ProxyOverride (the
// bypass list) and ProxyEnable 1 in that order, deletes AutoConfigURL, sets the same proxy
// on every phone-book entry, then notifies. Fails with the OS error of the key's opening
// or of the first of the three writes that failed; the writes before it stay, later steps
// are not made and nothing is notified.
Result<void> enable_system_proxy(std::uint16_t port,
                                 ProxyPlatform& platform = system_proxy_platform());

// What a restore did, shown through text().
struct ProxyRestoreOutcome {
    enum class Kind {
        Restored,        // "previous proxy restored"
        SavedProxyDead,  // "saved proxy {server} is not running, system proxy switched off"
        ChangedByOther,  // "system proxy was changed to {current} by another program, left as is"
        SwitchedOff,     // "nothing saved to restore, system proxy switched off"
    };
    Kind kind = Kind::Restored;
    std::string proxy;  // the saved server, or the current proxy text
    // False when a value of the Internet Settings key could not be written back (or the key
    // not opened): the user's settings are not all back, and the backup is still needed.
    bool complete = true;
    std::string text() const;
    bool operator==(const ProxyRestoreOutcome&) const = default;
};

// Gives the backup's settings back. With our_port, the Internet Settings values are left
// alone unless the proxy is still on and exactly "127.0.0.1:{our_port}" (else
// ChangedByOther), and so is every phone-book entry except those that still carry
// "127.0.0.1:{our_port}" with the client's bypass list. A saved local proxy that does not
// answer is written back switched off (SavedProxyDead); a phone-book entry's becomes a
// direct connection. Values the backup lacks are deleted, except AutoConfigURL, which is
// only ever written. Phone-book entries that still carry the client's proxy but are
// missing from the backup (their options could not be read when it was made, or they
// were added since) are set to a direct connection. Registry and WinINet failures are
// skipped over step by step; the notifications are sent once at the end (not at all when
// the proxy was changed by another program and no phone-book entry needed putting back).
ProxyRestoreOutcome restore_system_proxy(const store::ProxyBackup& backup,
                                         std::optional<std::uint16_t> our_port,
                                         ProxyPlatform& platform = system_proxy_platform());

// The proxy is on and its ProxyServer names a local proxy where nothing answers.
bool system_proxy_is_stale(ProxyPlatform& platform = system_proxy_platform());

// Whether the system proxy read as `current` is one a run of the client left behind: on,
// and either exactly "127.0.0.1:{our_port}" or a local proxy where nothing answers. Then a
// backup saved by that run still holds the user's own settings.
bool proxy_left_behind(const store::ProxyBackup& current, std::uint16_t our_port,
                       ProxyPlatform& platform = system_proxy_platform());

// Switches the system proxy off (ProxyEnable 0, then the notifications) and leaves its
// server, bypass and phone-book entries alone. First, when backup_missing() says so, the
// current settings are read and handed to keep_backup (a failed read hands nothing over).
// Both run under the proxy mutex, so no other operation changes the values between the
// read and the switch-off. Nothing is written or notified when the key does not open.
void disable_system_proxy(const std::function<bool()>& backup_missing,
                          const std::function<void(store::ProxyBackup)>& keep_backup,
                          ProxyPlatform& platform = system_proxy_platform());

}  // namespace ombrel::net
