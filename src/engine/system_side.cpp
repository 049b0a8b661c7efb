/*
 * Hands out one process-wide lock, first checking that the state lock is not held.
 */
#include "engine/system_side.h"

#include "ombrel/common/state_lock.h"

namespace ombrel::engine {

std::unique_lock<std::mutex> lock_system_side() {
    expect_state_unlocked("lock_system_side");
    static std::mutex mutex;
    return std::unique_lock(mutex);
}

}  // namespace ombrel::engine
