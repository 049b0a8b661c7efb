#include <gtest/gtest.h>

#include "net/system_proxy.h"
#include "ombrel/platform/inet_proxy.h"
#include "ombrel/platform/registry.h"
#include "support/sandbox.h"

namespace ombrel::net {
namespace {

using namespace store;

using platform::ConnectionProxyOptions;

// The Linux phone book is a file of entries; one without "flags" cannot be read, as a
// failed query on Windows.
TEST(SystemProxyPhoneBook, EveryEntryTheTakeOverSetIsPutBack) {
    test::Sandbox box;
    test::ScopedEnv registry("OMBREL_REGISTRY_DIR", box.path().string());
    test::ScopedEnv phone_book("OMBREL_PHONEBOOK", (box / "phonebook.json").string());
    box.write("phonebook.json", R"([
        {"name": "Office VPN", "flags": 5, "server": "", "bypass": "*.corp",
         "auto_config_url": "http://wpad/"},
        {"name": "Dial-up"},
        {"name": "Dead", "flags": 3, "server": "localhost:9", "bypass": "", "auto_config_url": ""}
    ])");
    ASSERT_TRUE(
        platform::RegKey::create(platform::RegRoot::CurrentUser, kInternetSettingsKey).ok());

    EXPECT_EQ(platform::ras_connection_names(),
              (std::vector<std::string>{"Office VPN", "Dial-up", "Dead"}));
    auto backup = read_system_proxy();
    ASSERT_TRUE(backup.ok()) << backup.error();
    EXPECT_EQ(backup->connections,
              (std::vector<ConnProxy>{{"Office VPN", 5, {}, "*.corp", "http://wpad/"},
                                      {"Dead", 3, "localhost:9", {}, {}}}));

    ASSERT_TRUE(enable_system_proxy(17809).ok());
    const ConnectionProxyOptions ours{"", 3, "127.0.0.1:17809", std::string(kProxyBypassList), {}};
    for (const char* name : {"Office VPN", "Dial-up", "Dead"}) {
        auto expected = ours;
        expected.name = name;
        EXPECT_EQ(platform::query_connection_proxy(name), expected) << name;
    }

    EXPECT_EQ(restore_system_proxy(*backup, 17809).kind, ProxyRestoreOutcome::Kind::Restored);
    EXPECT_EQ(platform::query_connection_proxy("Office VPN"),
              (ConnectionProxyOptions{"Office VPN", 5, {}, "*.corp", "http://wpad/"}));
    EXPECT_EQ(platform::query_connection_proxy("Dial-up"),
              (ConnectionProxyOptions{"Dial-up", 1, {}, {}, {}}));
    EXPECT_EQ(platform::query_connection_proxy("Dead"),
              (ConnectionProxyOptions{"Dead", 1, "localhost:9", {}, {}}));
    EXPECT_EQ(platform::query_connection_proxy("absent"), std::nullopt);

    // A damaged phone book is an empty one.
    box.write("phonebook.json", "{");
    EXPECT_TRUE(platform::ras_connection_names().empty());
}

}  // namespace
}  // namespace ombrel::net
