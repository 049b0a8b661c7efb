#include <gtest/gtest.h>

#include <string>

#include "ombrel/platform/protect.h"
#include "support/sandbox.h"

namespace ombrel::platform {
namespace {

// The Linux stand-in keeps its key in the user's data folder; point that at a sandbox. The
// Windows build ignores the variable and uses the real DPAPI.
class Protect : public testing::Test {
  protected:
    test::Sandbox home;
    test::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
};

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

TEST_F(Protect, RoundTripsAnySizeAndNeverStoresTheClearText) {
    for (std::size_t size : {0u, 1u, 100000u}) {
        std::string clear = pattern(size);
        auto sealed = protect_for_user(clear);
        ASSERT_TRUE(sealed) << size;
        // A very short clear text can turn up in random output by chance.
        if (size >= 16) {
            EXPECT_EQ(sealed->find(clear), std::string::npos) << size;
        }
        auto back = unprotect_for_user(*sealed);
        ASSERT_TRUE(back) << size;
        EXPECT_EQ(*back, clear) << size;
    }
}

TEST_F(Protect, GarbageIsRefused) {
    for (std::string garbage :
         {std::string(), std::string("x"), std::string("not protected data"), pattern(4096)}) {
        EXPECT_FALSE(unprotect_for_user(garbage)) << garbage.size();
    }
}

TEST_F(Protect, ChangedOrCutDataIsRefused) {
    auto sealed = protect_for_user("the subscription link is a secret");
    ASSERT_TRUE(sealed);
    const std::size_t n = sealed->size();
    // The header, a byte of the sealed content and the last byte of the check value. (Wine's
    // DPAPI does not authenticate every header field, so the positions are chosen to be
    // covered by any sound format.)
    for (std::size_t at : {std::size_t{0}, n - 30, n - 1}) {
        std::string changed = *sealed;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_FALSE(unprotect_for_user(changed)) << "byte " << at;
    }
    EXPECT_FALSE(unprotect_for_user(sealed->substr(0, n - 1)));
}

}  // namespace
}  // namespace ombrel::platform
