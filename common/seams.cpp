/*
 * Keeps one process-wide hook, swapped atomically, that reach calls with a seam name and detail
 * when one is set, after checking that this thread holds no state lock.
 */
#include "ombrel/common/seams.h"

#include <atomic>

#include "ombrel/common/state_lock.h"

namespace ombrel::seams {
namespace {

std::atomic<Handler> g_handler{nullptr};

}  // namespace

Handler set_handler(Handler handler) {
    return g_handler.exchange(handler);
}

bool active() {
    return g_handler.load(std::memory_order_acquire) != nullptr;
}

void reach(std::string_view seam, std::string_view detail) {
    Handler handler = g_handler.load(std::memory_order_acquire);
    if (!handler) return;
    expect_state_unlocked("seams::reach");
    handler(seam, detail);
}

}  // namespace ombrel::seams
