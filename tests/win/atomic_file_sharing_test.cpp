// A save while another program holds the target open without delete sharing.
#include <gtest/gtest.h>
#include <windows.h>

#include "store/atomic_file.h"
#include "support/sandbox.h"

namespace ombrel::store {
namespace {

TEST(AtomicFileWin, ATargetHeldOpenKeepsItsContentAndTheTemporaryFileIsComplete) {
    test::Sandbox box;
    auto target = box.write("settings.json", "old");
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto written = write_file_atomic(target, "new");
    CloseHandle(held);
    EXPECT_FALSE(written);
    EXPECT_EQ(box.read("settings.json"), "old");
    EXPECT_EQ(box.read("settings.tmp"), "new");
    // Once the other program lets go, the next save goes through.
    EXPECT_TRUE(write_file_atomic(target, "newer"));
    EXPECT_EQ(box.read("settings.json"), "newer");
}

}  // namespace
}  // namespace ombrel::store
