#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/atomic_file.h"
#include "support/sandbox.h"

namespace ombrel::store {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFile, TemporaryFileReplacesTheExtension) {
    EXPECT_EQ(temporary_path_for("dir/settings.json"), fs::path("dir/settings.tmp"));
    EXPECT_EQ(temporary_path_for("dir/subscription.bin"), fs::path("dir/subscription.tmp"));
    EXPECT_EQ(temporary_path_for("dir/noext"), fs::path("dir/noext.tmp"));
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    test::Sandbox box;
    for (std::string content : {std::string("first"), std::string(), std::string(70000, 'x')}) {
        ASSERT_TRUE(write_file_atomic(box / "settings.json", content));
        EXPECT_EQ(box.read("settings.json"), content);
        EXPECT_FALSE(fs::exists(box / "settings.tmp"));
    }
}

TEST(AtomicFile, AFailedRenameKeepsTheOldTargetAndACompleteTemporaryFile) {
    test::Sandbox box;
    // A non-empty folder in the target's place cannot be replaced by a file on either system.
    box.write("settings.json/old", "old content");
    auto written = write_file_atomic(box / "settings.json", "new content");
    EXPECT_FALSE(written);
    EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
    EXPECT_EQ(box.read("settings.json/old"), "old content");
    EXPECT_EQ(box.read("settings.tmp"), "new content");
}

TEST(AtomicFile, AMissingFolderFailsWithoutCreatingAnything) {
    test::Sandbox box;
    EXPECT_FALSE(write_file_atomic(box / "missing" / "settings.json", "x"));
    EXPECT_FALSE(fs::exists(box / "missing"));
}

TEST(AtomicFile, OverlappingSavesNeitherFailNorMix) {
    test::Sandbox box;
    const fs::path target = box / "settings.json";
    auto content = [](int writer) {
        return std::string(static_cast<std::size_t>(3000 + writer * 997),
                           static_cast<char>('a' + writer));
    };
    std::atomic<int> failed = 0;
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < 4; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < 30; ++i)
                    if (!write_file_atomic(target, content(w))) ++failed;
            });
    }
    // Unserialised saves truncate each other's temporary file and rename it away from under
    // each other: some fail and the target can end up mixed.
    EXPECT_EQ(failed, 0);
    auto last = box.read("settings.json");
    ASSERT_TRUE(last && !last->empty() && (*last)[0] >= 'a' && (*last)[0] <= 'd');
    EXPECT_EQ(*last, content((*last)[0] - 'a'));
    EXPECT_FALSE(fs::exists(box / "settings.tmp"));
}

}  // namespace
}  // namespace ombrel::store
