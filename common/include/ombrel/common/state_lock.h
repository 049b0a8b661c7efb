#pragma once
// The discipline of the application state's lock, checked where it matters.
//
// Only the mark of the holding thread and its check live here, below every floor, so that
// the leaves whose work must never run under the lock (file writes, the system proxy) can
// refuse it without knowing the state; the lock itself belongs to the state.
//
// The state lock is taken only through AppState::with_lock and only briefly. Helpers that
// take it themselves (publish_state, notify, persist_settings, ...) and work that must never
// run under it (file writes, events) call expect_state_unlocked first: taken twice by one
// thread the lock deadlocks, and held across slow work it stalls every other task. Debug
// builds (OMBREL_LOCK_CHECKS) report such a call and abort; other builds report only to a
// handler that a test installed.

namespace ombrel {

// True while the calling thread is inside AppState::with_lock.
bool state_lock_held_here();

// Reports a call made with the state lock held to the violation handler, naming the helper.
void expect_state_unlocked(const char* helper);

// Receives each violation. Debug builds start with one that writes the helper's name to
// standard error and aborts; other builds start with none. Returns the handler it replaces;
// nullptr restores the build's default. Tests install a recorder.
using StateLockViolationHandler = void (*)(const char* helper);
StateLockViolationHandler set_state_lock_violation_handler(StateLockViolationHandler handler);

namespace state_lock_detail {
// Marks the calling thread as the lock's holder for the mark's life.
class HolderMark {
  public:
    HolderMark();
    ~HolderMark();
    HolderMark(const HolderMark&) = delete;
    HolderMark& operator=(const HolderMark&) = delete;
};
}  // namespace state_lock_detail

}  // namespace ombrel
