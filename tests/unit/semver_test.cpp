#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ombrel/common/semver.h"

namespace ombrel {
namespace {

int compare(const std::string& a, const std::string& b) {
    auto va = parse_semver(a), vb = parse_semver(b);
    EXPECT_TRUE(va && vb) << a << " " << b;
    return va && vb ? compare_semver(*va, *vb) : 0;
}

TEST(SemVer, PrecedenceFollowsTheVersionRules) {
    // Each version comes before every later one in the list.
    const std::vector<std::string> ordered = {
        "0.2.9",       "0.2.10",      "0.2.11-alpha", "0.2.11-alpha.1", "0.2.11-alpha.beta",
        "0.2.11-beta", "0.2.11-beta.2", "0.2.11-beta.11", "0.2.11-rc.1",  "0.2.11",
        "0.3.0",       "1.0.0",       "10.0.0",       "18446744073709551615.0.0"};
    for (std::size_t i = 0; i < ordered.size(); ++i)
        for (std::size_t j = 0; j < ordered.size(); ++j) {
            int want = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(compare(ordered[i], ordered[j]), want) << ordered[i] << " vs " << ordered[j];
        }
    // Build metadata has no precedence.
    EXPECT_EQ(compare("0.2.11+win", "0.2.11+other"), 0);
    // Empty pre-release fields are no version.
    EXPECT_FALSE(parse_semver("1.2.3-rc..1"));
}

}  // namespace
}  // namespace ombrel
