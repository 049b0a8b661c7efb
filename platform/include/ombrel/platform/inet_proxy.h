#pragma once
// WinINet's side of the system proxy: the per-connection proxy options of the dial-up and
// VPN entries of the RAS phone book, and the notifications that make running programs
// re-read the proxy settings. Texts are UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::platform {

// INTERNET_PER_CONN_FLAGS bits.
inline constexpr std::uint32_t kProxyTypeDirect = 1;
inline constexpr std::uint32_t kProxyTypeProxy = 2;

// The per-connection options of one phone-book entry.
struct ConnectionProxyOptions {
    std::string name;  // the entry's name
    std::uint32_t flags = 0;
    std::optional<std::string> server;
    std::optional<std::string> bypass;
    std::optional<std::string> auto_config_url;
    bool operator==(const ConnectionProxyOptions&) const = default;
};

// The names of the phone book's entries in the order the system lists them; empty on any
// failure.
std::vector<std::string> ras_connection_names();

// The entry's options; nullopt when the query fails. An empty text reads as absent.
std::optional<ConnectionProxyOptions> query_connection_proxy(std::string_view name);

// Sets the entry's four options (absent texts as empty ones). The outcome is not reported:
// callers go on with the next entry either way. Sends no notification.
void set_connection_proxy(const ConnectionProxyOptions& options);

// Tells WinINet that the settings changed, then to refresh them; failures are ignored
// (Wine, for one, refuses the refresh without a session handle).
void notify_proxy_settings_changed();

}  // namespace ombrel::platform
