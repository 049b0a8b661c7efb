#include <windows.h>
// The order matters: ras.h and wininet.h need windows.h first.
#include <ras.h>
#include <raserror.h>
#include <wininet.h>

#include <vector>

#include "ombrel/platform/inet_proxy.h"
#include "win_text.h"

namespace ombrel::platform {
namespace {

// Decodes and frees a text that WinINet allocated for the caller; empty reads as absent.
std::optional<std::string> take_global_wstring(LPWSTR text) {
    if (!text) return std::nullopt;
    std::string out = from_wide(text);
    GlobalFree(text);
    if (out.empty()) return std::nullopt;
    return out;
}

// The four options of one entry, in the order both the query and the set use.
struct OptionList {
    std::wstring connection;
    INTERNET_PER_CONN_OPTIONW options[4] = {};
    INTERNET_PER_CONN_OPTION_LISTW list = {};

    explicit OptionList(std::string_view name) : connection(to_wide(name)) {
        options[0].dwOption = INTERNET_PER_CONN_FLAGS;
        options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
        options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
        options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
        list.dwSize = sizeof(list);
        list.pszConnection = connection.data();
        list.dwOptionCount = 4;
        list.pOptions = options;
    }
};

}  // namespace

std::vector<std::string> ras_connection_names() {
    using EntryName = RASENTRYNAMEW;  // a macro for a struct name in the headers
    std::vector<EntryName> entries;
    DWORD bytes = 0, count = 0;
    auto enumerate = [&](std::size_t n) {
        entries.assign(n, EntryName{});
        for (auto& e : entries) e.dwSize = sizeof(EntryName);
        bytes = static_cast<DWORD>(n * sizeof(EntryName));
        count = 0;
        return RasEnumEntriesW(nullptr, nullptr, entries.data(), &bytes, &count);
    };
    DWORD rc = enumerate(4);
    if (rc == ERROR_BUFFER_TOO_SMALL)
        rc = enumerate((bytes + sizeof(EntryName) - 1) / sizeof(EntryName));
    std::vector<std::string> names;
    if (rc != ERROR_SUCCESS) return names;
    for (DWORD i = 0; i < count && i < entries.size(); ++i) {
        const WCHAR* name = entries[i].szEntryName;
        std::size_t len = 0;
        while (len < RAS_MaxEntryName + 1 && name[len] != L'\0') ++len;
        names.push_back(from_wide(std::wstring_view(name, len)));
    }
    return names;
}

std::optional<ConnectionProxyOptions> query_connection_proxy(std::string_view name) {
    OptionList query(name);
    DWORD size = sizeof(query.list);
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &query.list, &size))
        return std::nullopt;
    ConnectionProxyOptions out;
    out.name = std::string(name);
    out.flags = query.options[0].Value.dwValue;
    out.server = take_global_wstring(query.options[1].Value.pszValue);
    out.bypass = take_global_wstring(query.options[2].Value.pszValue);
    out.auto_config_url = take_global_wstring(query.options[3].Value.pszValue);
    return out;
}

void set_connection_proxy(const ConnectionProxyOptions& options) {
    OptionList set(options.name);
    // Absent texts go as empty strings, never as null pointers.
    std::wstring server = to_wide(options.server.value_or(""));
    std::wstring bypass = to_wide(options.bypass.value_or(""));
    std::wstring script = to_wide(options.auto_config_url.value_or(""));
    set.options[0].Value.dwValue = options.flags;
    set.options[1].Value.pszValue = server.data();
    set.options[2].Value.pszValue = bypass.data();
    set.options[3].Value.pszValue = script.data();
    (void)InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &set.list,
                             sizeof(set.list));
}

void notify_proxy_settings_changed() {
    (void)InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    (void)InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

}  // namespace ombrel::platform
