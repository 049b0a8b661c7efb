#pragma once
// Atomic, durable replacement of a whole file, with every save of one file in this process
// serialised.

#include <filesystem>
#include <mutex>
#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::store {

// The temporary file of an atomic write: the target with its extension replaced by "tmp"
// (settings.json gives settings.tmp), in the same folder.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// The save lock of one target file, the same for every caller in this process. Hold it from
// the moment the content is taken (under whatever lock guards its source) until the file is
// written: two saves then never share the temporary file at once, and the later snapshot
// always lands last. It is recursive, so write_file_atomic may be called while holding it.
// Never taken with the application state's lock held (the state lock comes second).
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_file_saves(
    const std::filesystem::path& target);

// Writes the bytes to the temporary file, flushes them to the disk and renames the file over
// the target, under the target's save lock. A power loss therefore leaves either the old or
// the new content, never a short file. On failure the target keeps its old content, a
// temporary file may remain (the next write replaces it), and the OS error text is returned.
// Never called with the application state's lock held.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace ombrel::store
