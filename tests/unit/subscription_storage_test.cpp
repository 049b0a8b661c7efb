// subscription.bin on both targets: the host's protection stand-in here, real DPAPI under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/persist.h"
#include "state/state.h"
#include "subscription/storage.h"
#include "support/app_state.h"
#include "support/sample_subscription.h"
#include "support/sandbox.h"

namespace ombrel::subscription {
namespace {

using namespace state;
using namespace store;

using engine::persist_subscription;

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The host's protection stand-in keeps its key in the user's data folder; point that at a
// sandbox. The Windows build ignores the variable and uses the real DPAPI.
class SubscriptionStorage : public testing::Test {
  protected:
    test::Sandbox home;
    test::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    test::Sandbox dir;
};

TEST_F(SubscriptionStorage, SavedSubscriptionReadsBackProtectedAndWhole) {
    const Subscription sub = test::sample_subscription("https://sub.example/secret-token");
    save_subscription(dir.path(), sub);

    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"subscription.bin"});
    auto bytes = dir.read("subscription.bin");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->find("secret-token"), std::string::npos);
    EXPECT_EQ(bytes->find("Berlin"), std::string::npos);
    EXPECT_EQ(load_subscription(dir.path()), sub);

    // A later save replaces the file whole.
    const Subscription other = test::sample_subscription("https://other.example/x");
    save_subscription(dir.path(), other);
    EXPECT_EQ(load_subscription(dir.path()), other);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"subscription.bin"});
}

TEST_F(SubscriptionStorage, SavingNoneRemovesTheFileAndIsQuietWhenItIsGone) {
    save_subscription(dir.path(), test::sample_subscription("https://sub.example/a"));
    save_subscription(dir.path(), std::nullopt);
    EXPECT_TRUE(names_in(dir.path()).empty());
    save_subscription(dir.path(), std::nullopt);
    EXPECT_TRUE(names_in(dir.path()).empty());
    EXPECT_EQ(load_subscription(dir.path()), std::nullopt);
}

TEST_F(SubscriptionStorage, UnusableFileMeansNoSubscriptionAndStaysUntouched) {
    save_subscription(dir.path(), test::sample_subscription("https://sub.example/a"));
    const std::string sealed = *dir.read("subscription.bin");
    const std::string clear =
        subscription_to_json(test::sample_subscription("https://sub.example/a"));
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"truncated", sealed.substr(0, sealed.size() / 2)},
        {"changed", sealed.substr(0, sealed.size() - 1) + char(sealed.back() ^ 1)},
        {"clear text, never protected", clear},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        dir.write("subscription.bin", c.bytes);
        EXPECT_EQ(load_subscription(dir.path()), std::nullopt) << c.what;
        EXPECT_EQ(dir.read("subscription.bin"), c.bytes) << c.what;
    }
}

TEST_F(SubscriptionStorage, NullDnsIsStoredAsNone) {
    Subscription sub = test::sample_subscription("https://sub.example/a");
    sub.dns.reset();
    save_subscription(dir.path(), sub);
    auto back = load_subscription(dir.path());
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->dns.has_value());
}

TEST_F(SubscriptionStorage, PersistWritesWhatTheStateHoldsNow) {
    auto app = test::make_test_app(dir.path());
    const Subscription sub = test::sample_subscription("https://sub.example/a");
    app.state().with_lock([&](StateInner& inner) { inner.subscription = sub; });
    persist_subscription(app.state());
    EXPECT_EQ(load_subscription(dir.path()), sub);

    app.state().with_lock([](StateInner& inner) { inner.subscription.reset(); });
    persist_subscription(app.state());
    EXPECT_FALSE(fs::exists(subscription_path(dir.path())));
}

}  // namespace
}  // namespace ombrel::subscription
