// The Linux stand-in's own promises: a private key file, made once, and no way back for data
// sealed under another user's key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "ombrel/platform/protect.h"
#include "support/sandbox.h"

namespace ombrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProtectStandIn, KeyFileIsPrivateAndMadeOnceUnderRaces) {
    test::Sandbox home;
    test::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    std::vector<std::optional<std::string>> sealed(8);
    {
        std::vector<std::jthread> threads;
        for (auto& s : sealed) threads.emplace_back([&s] { s = protect_for_user("same user"); });
    }
    // Every thread sealed under the one key that landed.
    for (const auto& s : sealed) {
        ASSERT_TRUE(s);
        EXPECT_EQ(unprotect_for_user(*s), "same user");
    }
    fs::path key = home.path() / "ombrel-protect" / "user.key";
    struct stat st;
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::file_size(key), 32u);
    // Only the key is left in its folder: no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()),
              1);
}

TEST(ProtectStandIn, AnotherUsersDataAndAnExposedKeyAreRefused) {
    test::Sandbox mine, theirs;
    std::optional<std::string> sealed;
    {
        test::ScopedEnv data_home{"XDG_DATA_HOME", theirs.path().string()};
        sealed = protect_for_user("their secret");
        ASSERT_TRUE(sealed);
    }
    test::ScopedEnv data_home{"XDG_DATA_HOME", mine.path().string()};
    EXPECT_FALSE(unprotect_for_user(*sealed));  // no key of mine yet
    ASSERT_TRUE(protect_for_user("mine"));      // makes my key
    EXPECT_FALSE(unprotect_for_user(*sealed));  // a different key

    // A key that others can read is no longer private: refuse to use it.
    auto own = protect_for_user("mine");
    ASSERT_TRUE(own);
    fs::permissions(mine.path() / "ombrel-protect" / "user.key", fs::perms::group_read,
                    fs::perm_options::add);
    EXPECT_FALSE(unprotect_for_user(*own));
    EXPECT_FALSE(protect_for_user("mine"));
}

}  // namespace
}  // namespace ombrel::platform
