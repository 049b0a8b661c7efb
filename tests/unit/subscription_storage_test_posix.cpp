// What the host's protection stand-in lets us provoke: a failed protection and a file sealed
// for another user.
#include <gtest/gtest.h>

#include <filesystem>

#include "subscription/storage.h"
#include "support/sample_subscription.h"
#include "support/sandbox.h"

namespace ombrel::subscription {
namespace {

namespace fs = std::filesystem;

TEST(SubscriptionStorageStandIn, FailedProtectionKeepsThePreviousFile) {
    test::Sandbox dir, home;
    test::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    save_subscription(dir.path(), test::sample_subscription("https://sub.example/old"));
    const auto before = dir.read("subscription.bin");
    ASSERT_TRUE(before);

    // A key file that others may read is refused, so protection fails.
    fs::permissions(home.path() / "ombrel-protect" / "user.key", fs::perms::others_read,
                    fs::perm_options::add);
    save_subscription(dir.path(), test::sample_subscription("https://sub.example/new"));
    EXPECT_EQ(dir.read("subscription.bin"), before);
    EXPECT_FALSE(fs::exists(dir / "subscription.tmp"));

    fs::permissions(home.path() / "ombrel-protect" / "user.key", fs::perms::others_read,
                    fs::perm_options::remove);
    EXPECT_EQ(load_subscription(dir.path()), test::sample_subscription("https://sub.example/old"));
}

TEST(SubscriptionStorageStandIn, FileOfAnotherUserReadsAsNoneAndStays) {
    test::Sandbox dir, theirs, mine;
    {
        test::ScopedEnv data_home{"XDG_DATA_HOME", theirs.path().string()};
        save_subscription(dir.path(), test::sample_subscription("https://sub.example/theirs"));
    }
    const auto sealed = dir.read("subscription.bin");
    test::ScopedEnv data_home{"XDG_DATA_HOME", mine.path().string()};
    EXPECT_EQ(load_subscription(dir.path()), std::nullopt);
    EXPECT_EQ(dir.read("subscription.bin"), sealed);
}

}  // namespace
}  // namespace ombrel::subscription
