// Replacing an installed copy whose attributes another program or the user changed.
#include <gtest/gtest.h>
#include <windows.h>

#include "ombrel/platform/files.h"
#include "support/sandbox.h"

namespace ombrel {
namespace {

TEST(CopyFileWin, ReplacesATargetWhateverItsAttributes) {
    struct Case {
        const char* name;
        DWORD attributes;
    } cases[] = {
        {"read-only", FILE_ATTRIBUTE_READONLY},
        {"hidden", FILE_ATTRIBUTE_HIDDEN},
        {"system", FILE_ATTRIBUTE_SYSTEM},
        {"all three", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Sandbox box;
        auto from = box.write("new.exe", "new");
        auto to = box.write("installed.exe", "old");
        ASSERT_TRUE(SetFileAttributesW(to.c_str(), c.attributes));
        auto copied = platform::copy_file_replace(from, to);
        ASSERT_TRUE(copied) << copied.error();
        EXPECT_EQ(box.read("installed.exe"), "new");
        // The copy has the source's attributes, so the next update goes through as well.
        EXPECT_EQ(GetFileAttributesW(to.c_str()) &
                      (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
                  0u);
    }
}

TEST(CopyFileWin, MissingTargetIsCreated) {
    test::Sandbox box;
    auto from = box.write("new.exe", "new");
    ASSERT_TRUE(platform::copy_file_replace(from, box / "installed.exe"));
    EXPECT_EQ(box.read("installed.exe"), "new");
}

}  // namespace
}  // namespace ombrel
