#include <gtest/gtest.h>

#include "ombrel/common/text.h"

namespace ombrel {
namespace {

TEST(Text, LossyDecodingReplacesEachIllFormedSubpart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // Cyrillic stays
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated 3-byte sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three parts
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // emoji
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Text, SanitizeEscapesControlsAndCapsWithoutSplittingCharacters) {
    EXPECT_EQ(sanitize_for_log("a\nb\r\tc\x01\x7f"), "a\\nb\\r\\tc\\u{01}\\u{7f}");
    std::string cyr;
    for (int i = 0; i < 10; ++i) cyr += "\xD0\x96";  // 2 bytes each
    std::string cut = sanitize_for_log(cyr, 5);
    EXPECT_EQ(cut, "\xD0\x96\xD0\x96\xE2\x80\xA6");
    EXPECT_TRUE(is_valid_utf8(cut));
    EXPECT_EQ(sanitize_for_log(std::string(100000, 'x')).size(), 2048u + 3u);
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" \t\r\n x y \v\f", "x y"},
        {"\xC2\xA0\xE3\x80\x80"
         "a\xE2\x80\xA8",
         "a"},  // no-break, ideographic, line separator
        {"\xE2\x80\x8Bzero-width\xE2\x80\x8B",
         "\xE2\x80\x8Bzero-width\xE2\x80\x8B"},            // not White_Space
        {"\xC2\x85\xE1\x9A\x80", ""},                      // U+0085, ogham space mark
        {"\xE2\x80\x80\xD0\x96\xE2\x80\x8A", "\xD0\x96"},  // U+2000, U+200A around a letter
        {" \xFF ", "\xFF"},                                // ill-formed bytes are kept
        {" \x80", "\x80"},                                 // a stray continuation byte too
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Text, CodePointsRoundTripAndIllFormedBytesFail) {
    const std::string text = "a\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1, 2, 3 and 4 bytes
    auto cps = utf8_to_code_points(text);
    ASSERT_TRUE(cps.has_value());
    EXPECT_EQ(*cps, (std::u32string{U'a', 0x416, 0x20AC, 0x1F600}));
    EXPECT_EQ(code_points_to_utf8(*cps), text);
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"}) {
        EXPECT_FALSE(utf8_to_code_points(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace ombrel
