#include "ombrel/platform/clock.h"

#include <memory>
#include <mutex>

namespace ombrel::platform {
namespace {

std::mutex g_clock_mutex;
std::shared_ptr<const std::function<SystemTime()>> g_clock;

}  // namespace

SystemTime system_now() {
    std::shared_ptr<const std::function<SystemTime()>> clock;
    {
        std::lock_guard lock(g_clock_mutex);
        clock = g_clock;
    }
    return clock ? (*clock)() : std::chrono::system_clock::now();
}

void set_test_clock(std::function<SystemTime()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = clock ? std::make_shared<const std::function<SystemTime()>>(std::move(clock))
                    : nullptr;
}

std::int64_t unix_now() {
    auto since = system_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace ombrel::platform
