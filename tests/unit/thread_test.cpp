// A thread with a stack of a chosen size: the application manifest is built on one of 8 MiB.
#include <gtest/gtest.h>

#include <thread>

#include "ombrel/platform/thread.h"

namespace ombrel::platform {
namespace {

// Touches both ends of a frame larger than any default thread stack.
bool use_six_mebibytes() {
    volatile char frame[6 * 1024 * 1024];
    frame[0] = 1;
    frame[sizeof frame - 1] = 2;
    return frame[0] + frame[sizeof frame - 1] == 3;
}

TEST(ThreadWithStack, RunsTheFunctionToItsEndOnTheLargeStack) {
    bool ran = false;
    std::thread::id caller = std::this_thread::get_id(), runner;
    auto result = run_on_thread_with_stack(8 * 1024 * 1024, [&] {
        runner = std::this_thread::get_id();
        ran = use_six_mebibytes();
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(ran);
    EXPECT_NE(runner, caller);
}

}  // namespace
}  // namespace ombrel::platform
