#pragma once
// The system clock, replaceable by tests (a clock before 1970, a fixed instant).

#include <chrono>
#include <cstdint>
#include <functional>

namespace ombrel::platform {

using SystemTime = std::chrono::system_clock::time_point;

// The current wall-clock time, or the test clock when one is installed.
SystemTime system_now();

// Installs a clock for the whole process; an empty function restores the real one.
void set_test_clock(std::function<SystemTime()> clock);

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated; 0 when the clock reads earlier.
std::int64_t unix_now();

}  // namespace ombrel::platform
