#pragma once
// Threads with a stack of a chosen size, for work that needs more stack than the system
// gives a thread by default.

#include <cstddef>
#include <functional>

#include "ombrel/common/result.h"

namespace ombrel::platform {

// Runs fn on a new thread with a stack of stack_bytes and waits for it to end. An error,
// with the OS error text, when the thread cannot be started (fn has not run then).
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace ombrel::platform
