/*
 * Keeps settings.json in the data folder. Loading falls back to default_settings() on any read or
 * parse failure, and saving writes the pretty text through write_file_atomic without checking
 * whether it succeeded.
 */
#include "store/settings_file.h"

#include <string_view>

#include "ombrel/platform/files.h"
#include "store/atomic_file.h"

namespace ombrel::store {

std::filesystem::path settings_path(const std::filesystem::path& data_dir) {
    return data_dir / "settings.json";
}

Settings load_settings(const std::filesystem::path& data_dir) {
    auto bytes = platform::read_file(settings_path(data_dir));
    if (!bytes) return default_settings();
    std::string_view text = *bytes;
    // A leading UTF-8 byte order mark, as some editors write, is dropped before parsing.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto settings = settings_from_json(text);
    if (!settings) return default_settings();
    return std::move(settings).value();
}

void save_settings(const std::filesystem::path& data_dir, const Settings& settings) {
    (void)write_file_atomic(settings_path(data_dir), settings_to_pretty_json(settings));
}

}  // namespace ombrel::store
