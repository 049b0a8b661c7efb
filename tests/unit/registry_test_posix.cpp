#include <gtest/gtest.h>

#include "ombrel/platform/registry.h"
#include "support/sandbox.h"

namespace ombrel::platform {
namespace {

// The Linux stand-in keeps each hive in a file; a damaged file is an error, never a crash.
TEST(RegistryStandIn, DamagedStoreIsAnError) {
    struct Case {
        const char* file;
        bool opens;
    } cases[] = {
        {"not json", false},
        {R"(["an array"])", false},
        {R"({"k": {"v": {"type": "four", "data": [1]}}})", true},
        {R"({"k": {"v": {"type": 4, "data": [1, "x"]}}})", true},
        {R"({"k": {"v": {"type": 4, "data": [300]}}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        test::Sandbox box;
        test::ScopedEnv dir("OMBREL_REGISTRY_DIR", box.path().string());
        box.write("HKCU.json", c.file);
        auto key = RegKey::open(RegRoot::CurrentUser, "k");
        ASSERT_EQ(key.ok(), c.opens);
        if (!key) {
            EXPECT_NE(key.error().find("damaged"), std::string::npos) << key.error();
            continue;
        }
        auto value = key->get("v");
        ASSERT_FALSE(value.ok());
        EXPECT_NE(value.error().find("damaged"), std::string::npos) << value.error();
    }
}

}  // namespace
}  // namespace ombrel::platform
