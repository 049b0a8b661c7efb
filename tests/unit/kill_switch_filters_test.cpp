// The kill switch's filter set as data, against golden files written from the filter table
// by hand (not generated from this code).
#include <gtest/gtest.h>

#include "kill_switch_filters.h"
#include "ombrel/platform/files.h"
#include "support/filter_set_text.h"
#include "support/sandbox.h"

namespace ombrel::service {
namespace {

namespace wfp = platform::wfp;

std::string golden(const std::string& name) {
    auto text = platform::read_file(test::fixtures_dir() / "kill_switch" / name);
    EXPECT_TRUE(text) << name;
    return text ? *text : std::string();
}

TEST(KillSwitchFilters, MatchTheGoldenSets) {
    struct Case {
        const char* golden;
        std::uint64_t luid;
        std::vector<std::string> programs;
    } cases[] = {
        {"sing_box_only.txt", 77, {"C:\\Program Files\\Ombrel\\Service\\sing-box.exe"}},
        // Every program gets its permit on both layers, in list order; the LUID keeps all
        // 64 bits.
        {"two_programs.txt", ~std::uint64_t{0}, {"C:\\a\\one.exe", "C:\\b c\\two.exe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        EXPECT_EQ(test::filter_set_text(kill_switch_filters(c.luid, c.programs)), golden(c.golden));
    }
}

TEST(KillSwitchFilters, SingBoxAloneGivesElevenIpv4AndEightIpv6Filters) {
    auto set = kill_switch_filters(1, {"sing-box.exe"});
    int v4 = 0, v6 = 0;
    for (const auto& f : set.filters) (f.layer == wfp::Layer::ale_auth_connect_v4 ? v4 : v6)++;
    EXPECT_EQ(v4, 11);
    EXPECT_EQ(v6, 8);
    // Every permit outweighs the block, which comes last on its layer.
    for (size_t i = 0; i < set.filters.size(); ++i) {
        const auto& f = set.filters[i];
        if (f.action == wfp::Action::block) {
            EXPECT_EQ(f.weight, 0);
            EXPECT_TRUE(i + 1 == set.filters.size() || set.filters[i + 1].layer != f.layer);
        } else {
            EXPECT_GT(f.weight, 0);
        }
    }
}

TEST(WfpCheck, StepNameAndEightLowerCaseHexDigits) {
    EXPECT_TRUE(wfp::wfp_check(0, "open WFP"));
    struct Case {
        std::uint32_t code;
        const char* step;
        const char* text;
    } cases[] = {
        {5, "open WFP", "open WFP: 0x00000005"},
        {1764, "open WFP", "open WFP: 0x000006e4"},
        {0x8032000A, "local network", "local network: 0x8032000a"},
        {0xFFFFFFFF, "commit", "commit: 0xffffffff"},
    };
    for (const Case& c : cases) {
        auto r = wfp::wfp_check(c.code, c.step);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
    }
}

}  // namespace
}  // namespace ombrel::service
