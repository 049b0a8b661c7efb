// Linux has no WinINet and no phone book: this stand-in keeps the phone book in the JSON
// file that OMBREL_PHONEBOOK names (none: an empty phone book), an array of entries
// {"name", "flags", "server", "bypass", "auto_config_url"} in the system's order. An entry
// without "flags" has no readable options, as when the system's query fails. Setting an
// entry's options stores them there; the notifications have nothing to notify.

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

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

std::optional<std::string> text_member(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

bool has_name(const Json& entry, std::string_view name) {
    return entry.is_object() && entry.contains("name") && entry["name"].is_string() &&
           entry["name"].get_ref<const std::string&>() == name;
}

}  // namespace

std::vector<std::string> ras_connection_names() {
    std::vector<std::string> names;
    auto file = phonebook_file();
    if (!file) return names;
    std::lock_guard lock(g_phonebook_mutex);
    for (const auto& entry : load_entries(*file))
        if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
            names.push_back(entry["name"].get<std::string>());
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
