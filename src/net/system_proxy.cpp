#include "net/system_proxy.h"

#include <algorithm>
#include <mutex>

#include "ombrel/common/ascii.h"
#include "ombrel/common/state_lock.h"
#include "ombrel/common/text.h"
#include "ombrel/platform/inet_proxy.h"

namespace ombrel::net {
namespace {

using platform::kProxyTypeDirect;
using platform::kProxyTypeProxy;
using platform::RegValue;

constexpr std::string_view kProxyEnable = "ProxyEnable";
constexpr std::string_view kProxyServer = "ProxyServer";
constexpr std::string_view kProxyOverride = "ProxyOverride";
constexpr std::string_view kAutoConfigUrl = "AutoConfigURL";

// Serialises every operation on the proxy values (see the header).
std::mutex g_proxy_mutex;

// Holds g_proxy_mutex; the state lock must not be held, or the lock order would invert.
class ProxyLock {
  public:
    explicit ProxyLock(const char* operation) {
        expect_state_unlocked(operation);
        g_proxy_mutex.lock();
    }
    ~ProxyLock() { g_proxy_mutex.unlock(); }
    ProxyLock(const ProxyLock&) = delete;
    ProxyLock& operator=(const ProxyLock&) = delete;
};

std::string our_proxy_server(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

std::string_view after_last(std::string_view text, std::string_view mark) {
    auto at = text.rfind(mark);
    return at == std::string_view::npos ? text : text.substr(at + mark.size());
}

// An unsigned 16-bit decimal with at most one leading "+".
std::optional<std::uint16_t> parse_port_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The settings as far as they could be read: a missing value, another type and any read
// error count as absent (ProxyEnable: 0). For the checks that decide what to do now.
struct CurrentProxy {
    std::uint32_t enable = 0;
    std::optional<std::string> server;
};

std::optional<RegValue> value_or_absent(ProxyPlatform::Key& key, std::string_view name) {
    auto value = key.get(name);
    if (!value) return std::nullopt;
    return std::move(*value);
}

CurrentProxy read_current(ProxyPlatform& platform) {
    CurrentProxy current;
    auto key = platform.open_settings(false);
    if (!key) return current;
    if (auto v = value_or_absent(**key, kProxyEnable))
        current.enable = platform::reg_number32(*v).value_or(0);
    if (auto v = value_or_absent(**key, kProxyServer)) current.server = platform::reg_text(*v);
    return current;
}

std::string current_proxy_text(const CurrentProxy& current) {
    if (current.enable != 1) return "off";
    return current.server.value_or("");
}

// The full read; every OS error fails it.
Result<store::ProxyBackup> read_backup(ProxyPlatform& platform) {
    store::ProxyBackup backup;
    auto key = platform.open_settings(false);
    if (!key) return std::move(key).take_error();
    auto read_value = [&](std::string_view name) -> Result<std::optional<RegValue>> {
        return (*key)->get(name);
    };
    auto enable = read_value(kProxyEnable);
    if (!enable) return std::move(enable).take_error();
    if (*enable) backup.enable = platform::reg_number32(**enable).value_or(0);
    std::optional<std::string>* texts[] = {&backup.server, &backup.bypass, &backup.auto_config_url};
    std::string_view names[] = {kProxyServer, kProxyOverride, kAutoConfigUrl};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        auto value = read_value(names[i]);
        if (!value) return std::move(value).take_error();
        if (*value) *texts[i] = platform::reg_text(**value);
    }
    key->reset();
    for (const auto& name : platform.ras_connection_names())
        if (auto conn = platform.query_connection_proxy(name))
            backup.connections.push_back(std::move(*conn));
    return backup;
}

// The local proxy in a server text that does not answer, if there is one.
bool names_dead_local_proxy(ProxyPlatform& platform, const std::optional<std::string>& server) {
    if (!server) return false;
    auto local = find_local_proxy(*server);
    return local && !platform.local_proxy_alive(*local);
}

// Whether a phone-book entry still carries the client's proxy as the take-over set it.
bool carries_our_proxy(const store::ConnProxy& conn, std::optional<std::uint16_t> our_port) {
    if (!(conn.flags & kProxyTypeProxy) || conn.bypass != kProxyBypassList || !conn.server)
        return false;
    std::string_view server = *conn.server;
    if (!server.starts_with("127.0.0.1:")) return false;
    auto port = parse_port_number(server.substr(10));
    return port && (!our_port || *port == *our_port);
}

std::uint32_t switched_to_direct(std::uint32_t flags) {
    return (flags & ~(kProxyTypeDirect | kProxyTypeProxy)) | kProxyTypeDirect;
}

// A saved entry's options as they go back: a local proxy that no longer answers is
// replaced by a direct connection, every other flag bit kept.
store::ConnProxy restored_connection(ProxyPlatform& platform, store::ConnProxy conn) {
    if ((conn.flags & kProxyTypeProxy) && names_dead_local_proxy(platform, conn.server))
        conn.flags = switched_to_direct(conn.flags);
    return conn;
}

// Puts the phone book back; true when any entry was set. With every_saved, each entry of
// the backup is set, in its order; otherwise only entries that still carry the client's
// proxy are. Either way an entry that still carries it without being in the backup (its
// options could not be read when the backup was made, or it was added since) is set to a
// direct connection, as what it was is not known; left alone, it would point at a proxy
// that is gone.
bool put_back_connections(ProxyPlatform& platform, const store::ProxyBackup& backup,
                          std::optional<std::uint16_t> our_port, bool every_saved) {
    bool any = false;
    if (every_saved) {
        for (const store::ConnProxy& conn : backup.connections) {
            platform.set_connection_proxy(restored_connection(platform, conn));
            any = true;
        }
    }
    for (const auto& name : platform.ras_connection_names()) {
        auto saved = std::find_if(backup.connections.begin(), backup.connections.end(),
                                  [&](const store::ConnProxy& c) { return c.name == name; });
        bool is_saved = saved != backup.connections.end();
        if (every_saved && is_saved) continue;
        auto conn = platform.query_connection_proxy(name);
        if (!conn || !carries_our_proxy(*conn, our_port)) continue;
        platform.set_connection_proxy(
            is_saved ? restored_connection(platform, *saved)
                     : store::ConnProxy{name, switched_to_direct(conn->flags), {}, {}, {}});
        any = true;
    }
    return any;
}

}  // namespace

std::optional<LocalProxy> find_local_proxy(std::string_view server) {
    std::size_t start = 0;
    while (start <= server.size()) {
        auto end = server.find(';', start);
        if (end == std::string_view::npos) end = server.size();
        std::string_view piece = server.substr(start, end - start);
        start = end + 1;

        piece = trim_white_space(after_last(piece, "="));
        piece = after_last(piece, "://");
        auto colon = piece.rfind(':');
        if (colon == std::string_view::npos) continue;
        std::string_view host = piece.substr(0, colon);
        std::string_view port = piece.substr(colon + 1);
        while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
        while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);

        LocalProxy found;
        if (host == "127.0.0.1")
            found.host = LocalProxy::Host::Ipv4Loopback;
        else if (host == "::1")
            found.host = LocalProxy::Host::Ipv6Loopback;
        else if (ascii_iequals(host, "localhost"))
            found.host = LocalProxy::Host::Localhost;
        else
            continue;
        while (!port.empty() && port.back() == '/') port.remove_suffix(1);
        auto number = parse_port_number(port);
        if (!number) continue;
        found.port = *number;
        return found;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_proxy_port(std::string_view server) {
    auto local = find_local_proxy(server);
    if (!local) return std::nullopt;
    return local->port;
}

std::string ProxyRestoreOutcome::text() const {
    switch (kind) {
        case Kind::SavedProxyDead:
            return "saved proxy " + proxy + " is not running, system proxy switched off";
        case Kind::ChangedByOther:
            return "system proxy was changed to " + proxy + " by another program, left as is";
        case Kind::SwitchedOff:
            return "nothing saved to restore, system proxy switched off";
        case Kind::Restored:
            break;
    }
    return "previous proxy restored";
}

Result<store::ProxyBackup> read_system_proxy(ProxyPlatform& platform) {
    ProxyLock lock("read_system_proxy");
    return read_backup(platform);
}

std::string system_proxy_text(ProxyPlatform& platform) {
    ProxyLock lock("system_proxy_text");
    return current_proxy_text(read_current(platform));
}

bool proxy_left_behind(const store::ProxyBackup& current, std::uint16_t our_port,
                       ProxyPlatform& platform) {
    if (current.enable != 1) return false;
    return current.server == our_proxy_server(our_port) ||
           names_dead_local_proxy(platform, current.server);
}

bool system_proxy_is_stale(ProxyPlatform& platform) {
    ProxyLock lock("system_proxy_is_stale");
    auto current = read_current(platform);
    return current.enable == 1 && names_dead_local_proxy(platform, current.server);
}

Result<void> enable_system_proxy(std::uint16_t port, ProxyPlatform& platform) {
    ProxyLock lock("enable_system_proxy");
    auto key = platform.open_settings(true);
    if (!key) return std::move(key).take_error();
    const std::string server = our_proxy_server(port);
    if (auto r = (*key)->set(kProxyServer, platform::reg_string(server)); !r) return r;
    if (auto r = (*key)->set(kProxyOverride, platform::reg_string(kProxyBypassList)); !r) return r;
    if (auto r = (*key)->set(kProxyEnable, platform::reg_dword(1)); !r) return r;
    (void)(*key)->remove(kAutoConfigUrl);  // also absent: nothing to do
    for (const auto& name : platform.ras_connection_names())
        platform.set_connection_proxy(
            {name, kProxyTypeDirect | kProxyTypeProxy, server, std::string(kProxyBypassList), ""});
    platform.notify_settings_changed();
    return {};
}

ProxyRestoreOutcome restore_system_proxy(const store::ProxyBackup& backup,
                                         std::optional<std::uint16_t> our_port,
                                         ProxyPlatform& platform) {
    ProxyLock lock("restore_system_proxy");
    if (our_port) {
        auto current = read_current(platform);
        if (current.enable != 1 || current.server != our_proxy_server(*our_port)) {
            // The LAN proxy now belongs to another program, but phone-book entries that
            // still carry ours would point at a port that closes with the core.
            if (put_back_connections(platform, backup, our_port, false))
                platform.notify_settings_changed();
            return {ProxyRestoreOutcome::Kind::ChangedByOther, current_proxy_text(current)};
        }
    }

    ProxyRestoreOutcome outcome;
    std::uint32_t enable = backup.enable;
    if (enable == 1 && names_dead_local_proxy(platform, backup.server)) {
        enable = 0;
        outcome = {ProxyRestoreOutcome::Kind::SavedProxyDead, *backup.server};
    }

    if (auto key = platform.open_settings(true)) {
        auto& k = **key;
        auto put = [&](std::string_view name, const platform::RegValue& value) {
            if (!k.set(name, value)) outcome.complete = false;
        };
        put(kProxyEnable, platform::reg_dword(enable));
        auto put_or_delete = [&](std::string_view name, const std::optional<std::string>& text) {
            if (text) return put(name, platform::reg_string(*text));
            // Deleting a value that is not there fails too, and is no failure here.
            if (!k.remove(name)) {
                auto left = k.get(name);
                if (!left || *left) outcome.complete = false;
            }
        };
        put_or_delete(kProxyServer, backup.server);
        put_or_delete(kProxyOverride, backup.bypass);
        if (backup.auto_config_url) put(kAutoConfigUrl, platform::reg_string(*backup.auto_config_url));
    } else {
        outcome.complete = false;
    }

    (void)put_back_connections(platform, backup, our_port, true);
    platform.notify_settings_changed();
    return outcome;
}

void disable_system_proxy(const std::function<bool()>& backup_missing,
                          const std::function<void(store::ProxyBackup)>& keep_backup,
                          ProxyPlatform& platform) {
    ProxyLock lock("disable_system_proxy");
    if (backup_missing()) {
        if (auto backup = read_backup(platform)) keep_backup(std::move(*backup));
    }
    if (auto key = platform.open_settings(true)) {
        (void)(*key)->set(kProxyEnable, platform::reg_dword(0));
        platform.notify_settings_changed();
    }
}

}  // namespace ombrel::net
