/*
 * Tracks, per thread, whether the application state's lock is held, through a flag that HolderMark
 * sets on construction and clears on destruction. expect_state_unlocked reports a held lock to a
 * handler that defaults to aborting only in builds with OMBREL_LOCK_CHECKS.
 * set_state_lock_violation_handler swaps that handler, and passing null restores the default.
 */
#include "ombrel/common/state_lock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ombrel {
namespace {

thread_local bool t_holding = false;

[[maybe_unused]] void abort_on_violation(const char* helper) {
    std::fprintf(stderr, "%s called with the application state's lock held\n", helper);
    std::abort();
}

#ifdef OMBREL_LOCK_CHECKS
constexpr StateLockViolationHandler kBuildDefault = abort_on_violation;
#else
constexpr StateLockViolationHandler kBuildDefault = nullptr;
#endif

std::atomic<StateLockViolationHandler> g_handler{kBuildDefault};

}  // namespace

bool state_lock_held_here() {
    return t_holding;
}

void expect_state_unlocked(const char* helper) {
    if (!t_holding) return;
    if (auto handler = g_handler.load(std::memory_order_relaxed)) handler(helper);
}

StateLockViolationHandler set_state_lock_violation_handler(StateLockViolationHandler handler) {
    return g_handler.exchange(handler ? handler : kBuildDefault);
}

namespace state_lock_detail {
HolderMark::HolderMark() {
    t_holding = true;
}
HolderMark::~HolderMark() {
    t_holding = false;
}
}  // namespace state_lock_detail

}  // namespace ombrel
