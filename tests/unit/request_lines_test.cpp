#include "request_lines.h"

#include <gtest/gtest.h>

namespace ombrel::service {
namespace {

// Feeds the pieces in turn, collecting every line; "<end>" marks the end of the stream.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces, std::size_t cap = 16,
                                  bool* too_long = nullptr) {
    RequestLines lines(cap);
    std::vector<std::string> out;
    for (const auto& p : pieces) {
        if (p == "<end>") {
            if (auto last = lines.rest()) out.push_back(*last);
            break;
        }
        lines.append(p);
        while (auto line = lines.next()) out.push_back(*line);
    }
    if (too_long) *too_long = lines.too_long();
    return out;
}

TEST(RequestLines, CutsTheStreamIntoLines) {
    using V = std::vector<std::string>;
    struct Case {
        V pieces, lines;
    } cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"a\r\n", "\r\n", "b\r\r\n"}, {"a", "", "b\r"}},  // one "\r" goes with the "\n"
        {{"ab", "c", "\nd"}, {"abc"}},                     // "d" waits for its end
        {{"ab", "c\nd", "<end>"}, {"abc", "d"}},           // the last line without "\n"
        {{"x\r", "<end>"}, {"x\r"}},                       // which keeps its "\r"
        {{"a\n", "<end>"}, {"a"}},                         // nothing left: no empty line
        {{"\n\n"}, {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_of(c.pieces), c.lines);
}

TEST(RequestLines, LineBeyondTheCapIsRefused) {
    bool too_long = false;
    EXPECT_EQ(lines_of({"0123456789abcdef\n"}, 16, &too_long),
              std::vector<std::string>{"0123456789abcdef"});  // at the cap: fine
    EXPECT_FALSE(too_long);
    EXPECT_TRUE(lines_of({"ok\n0123456789", "abcdefg"}, 16, &too_long) ==
                std::vector<std::string>{"ok"});
    EXPECT_TRUE(too_long);
    EXPECT_TRUE(lines_of({"0123456789abcdefg\nnext\n"}, 16, &too_long).empty());
    EXPECT_TRUE(too_long);
}

}  // namespace
}  // namespace ombrel::service
