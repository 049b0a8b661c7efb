// The test switches as a release build compiles them: whatever the environment holds, the
// client keeps the system's authorities and its own outside addresses.
#include <gtest/gtest.h>

#include "app/test_switches.h"

namespace ombrel::app {
namespace {

TEST(ReleaseBuild, ReadsNoTestSwitch) {
    EXPECT_FALSE(reads_test_switches());
    bool asked = false;
    TestSwitches switches = read_test_switches([&](std::string_view name) -> std::optional<std::string> {
        asked = true;
        if (name == "OMBREL_DIRECT_ENDPOINTS") return "127.0.0.1:9";
        if (name == "OMBREL_TEST_CA_FILE") return "/tmp/ca.pem";
        return "https://127.0.0.1:9/";
    });
    EXPECT_FALSE(asked);
    EXPECT_FALSE(switches.connectivity_url);
    EXPECT_FALSE(switches.ip_info_url);
    EXPECT_FALSE(switches.ip_info_fallback_url);
    EXPECT_TRUE(switches.direct_endpoints.empty());
    EXPECT_FALSE(switches.ca_file);
}

}  // namespace
}  // namespace ombrel::app
