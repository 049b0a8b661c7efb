#pragma once
// Appending to a log file that rotates to one older generation. Shared by the client's
// log and the service's log, which differ only in how a line looks.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ombrel {

// Both logs rotate above this size: a file of exactly this many bytes is still appended
// to, a larger one is renamed before the next line.
inline constexpr std::uint64_t kLogRotateBytes = 524288;

// Appends line and one line feed (LF) to path in a single write, creating the file when
// missing (the folder is never created). Before that, when the file is larger than limit
// bytes, it is renamed to old_path, replacing an older file there.
//
// Every file error is ignored, as a log must never fail its caller; the result only says
// whether the line reached the file. All calls in the process are serialised by one
// mutex, so two threads that both find a large file cannot rotate twice (the second rename
// would replace the older generation with a nearly empty file), and lines never
// interleave. The caller must hold no other log lock while calling.
bool append_rotating_log(const std::filesystem::path& path, const std::filesystem::path& old_path,
                         std::string_view line, std::uint64_t limit = kLogRotateBytes);

}  // namespace ombrel
