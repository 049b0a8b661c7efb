// The Linux stand-in of the filtering engine: it records what an open engine enforces and
// forgets it when the engine closes, as a dynamic WFP session does.
#include <gtest/gtest.h>

#include "kill_switch_filters.h"
#include "ombrel/platform/wfp_recorder.h"
#include "support/sandbox.h"

namespace ombrel::platform::wfp {
namespace {

TEST(RecordedEngine, HoldsTheSetWhileOpenAndSwapsOrKeepsItOnReplace) {
    test::Sandbox dir;
    auto program = dir.write("sing-box", "").string();
    auto first = service::kill_switch_filters(1, {program});
    auto second = service::kill_switch_filters(2, {program});
    ASSERT_TRUE(recorded_filter_sets().empty());
    {
        auto engine = Engine::arm(first);
        ASSERT_TRUE(engine) << engine.error();
        EXPECT_EQ(recorded_filter_sets(), std::vector<FilterSet>{first});

        ASSERT_TRUE(engine->replace(second));
        EXPECT_EQ(recorded_filter_sets(), std::vector<FilterSet>{second});
        EXPECT_EQ(engine->filters(), second);

        // A program that does not exist cannot be matched: the replacement fails and the
        // set in force stays.
        auto missing = service::kill_switch_filters(3, {(dir / "gone").string()});
        auto r = engine->replace(missing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "app id: 0x00000002");
        EXPECT_EQ(recorded_filter_sets(), std::vector<FilterSet>{second});

        Engine moved = std::move(*engine);
        EXPECT_EQ(recorded_filter_sets().size(), 1u);
    }
    EXPECT_TRUE(recorded_filter_sets().empty());
}

TEST(RecordedEngine, RefusesAMissingProgramAndRecordsNothing) {
    test::Sandbox dir;
    auto r = Engine::arm(service::kill_switch_filters(1, {(dir / "sing-box").string()}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "app id: 0x00000002");
    EXPECT_TRUE(recorded_filter_sets().empty());
}

}  // namespace
}  // namespace ombrel::platform::wfp
