// Linux has no WinINet and no phone book: this stand-in keeps the phone book in the JSON
// file that OMBREL_PHONEBOOK names (none: an empty phone book), an array of entries
// {"name", "flags", "server", "bypass", "auto_config_url"} in the system's order. An entry
// without "flags" has no readable options, as when the system's query fails. Setting an
// entry's options stores them there; the notifications have nothing to notify.

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ombrel/common/json.h"
#include "ombrel/platform/files.h"
#include "ombrel/platform/inet_proxy.h"
#include "ombrel/platform/paths.h"

namespace ombrel::platform {
namespace {

using Json = nlohmann::json;

std::mutex g_phonebook_mutex;

std::optional<std::filesystem::path> phonebook_file() {
    const char* env = std::getenv("OMBREL_PHONEBOOK");
    if (!env || !*env) return std::nullopt;
    return path_from_utf8(env);
}

// The entries; an unreadable or damaged file is an empty phone book, as a failed
// enumeration is on Windows.
Json load_entries(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text) return Json::array();
    Json entries = Json::parse(*text, nullptr, false);
    if (!entries.is_array()) return Json::array();
    return entries;
}

// A text member of an entry; an empty text counts as none.
std::optional<std::string> text_member(const Json& entry, const char* key) {
    auto text = json::string_member(entry, key);
    if (!text || text->empty()) return std::nullopt;
    return std::string(*text);
}

bool has_name(const Json& entry, std::string_view name) {
    return json::string_member(entry, "name") == name;
}

}  // namespace

std::vector<std::string> ras_connection_names() {
    std::vector<std::string> names;
    auto file = phonebook_file();
    if (!file) return names;
    std::lock_guard lock(g_phonebook_mutex);
    for (const auto& entry : load_entries(*file))
        if (auto entry_name = json::string_member(entry, "name")) names.emplace_back(*entry_name);
    return names;
}

std::optional<ConnectionProxyOptions> query_connection_proxy(std::string_view name) {
    auto file = phonebook_file();
    if (!file) return std::nullopt;
    std::lock_guard lock(g_phonebook_mutex);
    for (const auto& entry : load_entries(*file)) {
        if (!has_name(entry, name)) continue;
        auto flags = entry.find("flags");
        if (flags == entry.end() || !flags->is_number_unsigned() || *flags > 0xFFFFFFFFu)
            return std::nullopt;
        return ConnectionProxyOptions{std::string(name), flags->get<std::uint32_t>(),
                                      text_member(entry, "server"), text_member(entry, "bypass"),
                                      text_member(entry, "auto_config_url")};
    }
    return std::nullopt;
}

void set_connection_proxy(const ConnectionProxyOptions& options) {
    auto file = phonebook_file();
    if (!file) return;
    std::lock_guard lock(g_phonebook_mutex);
    Json entries = load_entries(*file);
    for (auto& entry : entries) {
        if (!has_name(entry, options.name)) continue;
        // Stored as the system stores them: absent texts as empty ones.
        entry["flags"] = options.flags;
        entry["server"] = options.server.value_or("");
        entry["bypass"] = options.bypass.value_or("");
        entry["auto_config_url"] = options.auto_config_url.value_or("");
    }
    auto tmp = *file;
    tmp += ".tmp";
    if (write_file_durable(tmp, entries.dump(1))) (void)rename_replace(tmp, *file);
}

void notify_proxy_settings_changed() {}

}  // namespace ombrel::platform
