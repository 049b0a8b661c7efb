// The test switches in a build made for tests: which variables point the client where.
#include <gtest/gtest.h>

#include <map>

#include "app/test_switches.h"

namespace ombrel::app {
namespace {

// The reader takes a lookup function instead of the process environment, so the test feeds it
// names and values from this map.
TEST(TestSwitches, TestBuildsReadThemFromTheEnvironment) {
    ASSERT_TRUE(reads_test_switches());
    const std::map<std::string, std::string, std::less<>> env = {
        {"OMBREL_CONNECTIVITY_URL", "http://127.0.0.1:1/generate_204"},
        {"OMBREL_IP_INFO_URL", "https://127.0.0.1:2/"},
        {"OMBREL_IP_INFO_FALLBACK_URL", "file:///etc/passwd"},  // neither http nor https
        {"OMBREL_DIRECT_ENDPOINTS", "127.0.0.1:3,,[::1]:4,"},
        {"OMBREL_TEST_CA_FILE", "/tmp/ca.pem"},
    };
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    TestSwitches switches = read_test_switches(lookup);
    EXPECT_EQ(switches.connectivity_url, "http://127.0.0.1:1/generate_204");
    EXPECT_EQ(switches.ip_info_url, "https://127.0.0.1:2/");
    // A file URL is neither http nor https, so the fallback stays unset.
    EXPECT_FALSE(switches.ip_info_fallback_url);
    // The list is split on commas, empty pieces are dropped, and the order is kept.
    EXPECT_EQ(switches.direct_endpoints, (std::vector<std::string>{"127.0.0.1:3", "[::1]:4"}));
    EXPECT_EQ(switches.ca_file, "/tmp/ca.pem");

    // Empty values count as unset.
    TestSwitches empty = read_test_switches([](std::string_view) { return std::string(); });
    // A lookup that returns an empty string for every name leaves every switch unset.
    EXPECT_FALSE(empty.connectivity_url);
    EXPECT_TRUE(empty.direct_endpoints.empty());
    EXPECT_FALSE(empty.ca_file);
}

}  // namespace
}  // namespace ombrel::app
