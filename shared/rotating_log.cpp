#include "ombrel/shared/rotating_log.h"

#include <mutex>
#include <string>

#include "ombrel/platform/files.h"

namespace ombrel {
namespace {

// One mutex for every log file of the process: logging is rare enough that sharing it
// costs nothing, and it keeps the lock order trivial.
std::mutex& file_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: threads may log during exit
    return *m;
}

}  // namespace

bool append_rotating_log(const std::filesystem::path& path, const std::filesystem::path& old_path,
                         std::string_view line, std::uint64_t limit) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');

    std::lock_guard lock(file_mutex());
    auto size = platform::file_size(path);
    if (size.ok() && *size > limit) {
        // A failed rename leaves the line to be appended to the large file: better a long
        // log than a lost line.
        (void)platform::rename_replace(path, old_path);
    }
    return platform::append_file_shared(path, bytes).ok();
}

}  // namespace ombrel
