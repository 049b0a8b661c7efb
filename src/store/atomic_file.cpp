#include "store/atomic_file.h"

#include <map>
#include <memory>

#include "ombrel/common/state_lock.h"
#include "ombrel/platform/files.h"

namespace ombrel::store {

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
    return std::filesystem::path(target).replace_extension("tmp");
}

namespace {

std::unique_lock<std::recursive_mutex> lock_saves_of(const std::filesystem::path& target) {
    // Never destroyed: a save may still run while the process exits.
    static auto* registry_mutex = new std::mutex;
    static auto* locks = new std::map<std::filesystem::path, std::unique_ptr<std::recursive_mutex>>;
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(target, ec).lexically_normal();
    if (ec) key = target.lexically_normal();
    std::recursive_mutex* lock;
    {
        std::lock_guard guard(*registry_mutex);
        auto& slot = (*locks)[key];
        if (!slot) slot = std::make_unique<std::recursive_mutex>();
        lock = slot.get();
    }
    return std::unique_lock(*lock);
}

}  // namespace

// Neither may run under the state lock: a save holds its file lock while it takes the state
// lock for the copy, so the opposite order could deadlock, and a file write there would stall
// every other task.
std::unique_lock<std::recursive_mutex> lock_file_saves(const std::filesystem::path& target) {
    expect_state_unlocked("lock_file_saves");
    return lock_saves_of(target);
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    expect_state_unlocked("write_file_atomic");
    auto saves = lock_saves_of(target);
    auto tmp = temporary_path_for(target);
    if (auto written = platform::write_file_durable(tmp, bytes); !written) return written;
    return platform::rename_replace(tmp, target);
}

}  // namespace ombrel::store
