#pragma once
// settings.json in the per-user data folder: read once at start, written again after every
// change. Storage failures never stop the program: unusable settings mean the defaults, and a
// failed save leaves the previous file in place without a word.

#include <filesystem>

#include "store/records.h"

namespace ombrel::store {

// The data folder joined with "settings.json".
std::filesystem::path settings_path(const std::filesystem::path& data_dir);

// The settings in the data folder's settings.json (a leading UTF-8 byte-order mark is
// skipped), or default_settings as a whole when the file is missing, unreadable or holds
// anything settings_from_json refuses. Nothing is logged and nothing is written.
Settings load_settings(const std::filesystem::path& data_dir);

// Writes settings.json atomically (see write_file_atomic) with the pretty form of the
// settings. A failure is not reported; the previous file stays.
void save_settings(const std::filesystem::path& data_dir, const Settings& settings);

}  // namespace ombrel::store
