#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ombrel/common/base64.h"

namespace ombrel {
namespace {

TEST(Base64, DecodesOnlyCanonicalStandardText) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    } cases[] = {
        // RFC 4648 test vectors.
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xFB\xFF\xBF"},
        {std::string("AAA=", 4), std::string("\0\0", 2)},
        // Not canonical: stray bits below the padding.
        {"Zh==", std::nullopt},
        {"Zm9=", std::nullopt},
        // Padding missing, misplaced or too long.
        {"Zg", std::nullopt},
        {"Zm8", std::nullopt},
        {"Zg=", std::nullopt},
        {"Zg==Zg==", std::nullopt},
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zm9vYg===", std::nullopt},
        // Outside the standard alphabet: URL-safe characters, blanks, line breaks.
        {"-_-_", std::nullopt},
        {"Zm9v YmFy", std::nullopt},
        {"Zm9v\nYmFy", std::nullopt},
        {" Zm9v", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace ombrel
