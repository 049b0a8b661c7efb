#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ombrel/common/text.h"
#include "support/sandbox.h"
#include "url/idna.h"

namespace ombrel::url {
namespace {

std::u32string cps(std::initializer_list<char32_t> list) {
    return std::u32string(list);
}

TEST(Punycode, EncodesAndDecodesTheRfcSamples) {
    struct Case {
        std::u32string text;
        std::string encoded;
    } cases[] = {
        // RFC 3492, section 7.1: (A) Arabic, (B) Chinese, (L) mixed, (M) trailing ASCII, (R).
        {cps({0x644, 0x64A, 0x647, 0x645, 0x627, 0x628, 0x62A, 0x643, 0x644, 0x645, 0x648, 0x634,
              0x639, 0x631, 0x628, 0x64A, 0x61F}),
         "egbpdaj6bu4bxfgehfvwxn"},
        {cps({0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587}),
         "ihqwcrb4cv8a8dqg056pqjye"},
        {cps({'3', 0x5E74, 'B', 0x7D44, 0x91D1, 0x516B, 0x5148, 0x751F}),
         "3B-ww4c5e180e575a65lsy2b"},
        {cps({0x5B89, 0x5BA4, 0x5948, 0x7F8E, 0x6075}) + U"-with-SUPER-MONKEYS",
         "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
        {cps({0x305D, 0x306E, 0x30B9, 0x30D4, 0x30FC, 0x30C9, 0x3067}), "d9juau41awczczp"},
        {cps({0x1F4A9}), "ls8h"},
        {cps({'a', 0x10FFFF}), "a-h023p"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(punycode_encode(c.text), c.encoded);
        EXPECT_EQ(punycode_decode(c.encoded), c.text) << c.encoded;
    }
}

TEST(Punycode, DecodingRejectsMalformedInput) {
    for (const char* bad : {
             "abc-!",           // not a digit
             "-abc",            // a leading delimiter is read as a digit
             "ab-c",            // a delta that ends without its last digit
             "99999999999999",  // overflow
             "zzzzzzzzz",       // beyond U+10FFFF
         }) {
        EXPECT_FALSE(punycode_decode(bad).has_value()) << bad;
    }
    EXPECT_EQ(punycode_decode(""), std::u32string());
    EXPECT_EQ(punycode_decode("abc-"), U"abc");
}

// Every line of the Unicode normalization test data: c2 = NFC(c1) = NFC(c2) = NFC(c3) and
// c4 = NFC(c4) = NFC(c5).
TEST(Nfc, PassesTheUnicodeNormalizationTest) {
    std::ifstream file(test::generated_dir() / "NormalizationTest.txt");
    ASSERT_TRUE(file) << "the build did not produce NormalizationTest.txt";
    const auto field = [](const std::string& text) {
        std::u32string out;
        std::istringstream in(text);
        std::string hex;
        while (in >> hex) out += static_cast<char32_t>(std::stoul(hex, nullptr, 16));
        return out;
    };
    std::string line;
    int checked = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '@') continue;
        std::u32string c[5];
        std::size_t start = 0;
        for (auto& column : c) {
            std::size_t end = line.find(';', start);
            column = field(line.substr(start, end - start));
            start = end + 1;
        }
        const std::string where = line.substr(0, line.find('#'));
        EXPECT_EQ(to_nfc(c[0]), c[1]) << where;
        EXPECT_EQ(to_nfc(c[1]), c[1]) << where;
        EXPECT_EQ(to_nfc(c[2]), c[1]) << where;
        EXPECT_EQ(to_nfc(c[3]), c[3]) << where;
        EXPECT_EQ(to_nfc(c[4]), c[3]) << where;
        if (::testing::Test::HasFailure()) return;  // one broken rule fails thousands of lines
        ++checked;
    }
    EXPECT_GT(checked, 10000);
}

// A pasted text can hold thousands of marks on one letter: they are sorted by class, marks of
// one class keep their order, and the first mark that composes does.
TEST(Nfc, OrdersALongRunOfMarksStably) {
    constexpr int kRepeats = 5000;
    std::u32string text = U"a", expected = U"\u00E1";
    for (int k = 0; k < kRepeats; ++k) text += U"\u0301\u0316\u0308";  // classes 230, 220, 230
    expected.append(kRepeats, U'\u0316');
    expected += U'\u0308';
    for (int k = 1; k < kRepeats; ++k) expected += U"\u0301\u0308";
    EXPECT_TRUE(to_nfc(text) == expected);
}

// The rules that Node's URL does not apply in full, and the edges of domain to ASCII.
TEST(DomainToAscii, AppliesBidiJoinerAndLabelRules) {
    struct Case {
        const char* input;
        const char* ascii;  // nullptr: fails
    } cases[] = {
        // right-to-left labels (RFC 5893, section 2)
        {"\u05D0\u05D1", "xn--4dbc"},
        {"\u05D0\u05D1"
         "1",
         "xn--1-zhcd"},                         // ends with EN
        {"\u05D0\u05D1\u0661", "xn--4dbc64b"},  // ends with AN
        {"\u05D0\u05B0", "xn--7cb7d"},          // trailing NSM
        {"\u05D0"
         "1\u0661",
         nullptr},  // EN and AN together
        {"\u05D0"
         "a",
         nullptr},                  // L in a right-to-left label
        {"\u05D0-", nullptr},       // ends with ES
        {"\u0661\u05D0", nullptr},  // begins with AN
        {"a\u05D0", nullptr},       // R in a left-to-right label
        {"1\u05D0", nullptr},       // begins with EN
        {"a.\u05D0", "a.xn--4db"},
        {"a1.\u05D0", "a1.xn--4db"},
        {"1.\u05D0", nullptr},  // every label of a bidi name is checked
        {"a-.\u05D0", nullptr},
        {"a-", "a-"},  // no bidi name, no hyphen rules
        {"\u0627\u0644", "xn--mgb2d"},
        // joiners (RFC 5892, appendix A)
        {"a\u200C"
         "b",
         nullptr},
        {"\u0628\u200C\u0628", "xn--ngba799q"},
        {"\u0628\u064E\u200C\u064E\u0628", "xn--ngba7ia3604a"},  // transparent marks around
        {"\u0628\u200C", nullptr},
        {"\u200C\u0628", nullptr},
        {"\u0915\u094D\u200D", "xn--11b6iy14e"},  // after a virama
        {"\u0915\u200D", nullptr},
        // marks, normalization, Punycode labels
        {"\u0300"
         "a",
         nullptr},
        {"e\u0301", "xn--9ca"},
        {"\u1100\u1161\u11A8", "xn--p39a"},  // conjoining jamo compose
        {"XN--9CA", "xn--9ca"},
        {"xn--e-xbb", nullptr},   // decodes to a form that is not NFC
        {"xn--e-wbb", nullptr},   // decodes to a label that begins with a mark
        {"xn--8i7caa", nullptr},  // decodes to mapped characters
        // empty results and labels, forbidden code points
        {"", nullptr},
        {"\u00AD", nullptr},
        {".", "."},
        {"a..b", "a..b"},
        {"a%b", nullptr},
        {"a b", nullptr},
        {"\xFF", nullptr},  // not UTF-8
    };
    for (const auto& c : cases) {
        auto ascii = domain_to_ascii(c.input);
        if (c.ascii == nullptr) {
            EXPECT_FALSE(ascii.ok()) << c.input << " gave " << (ascii ? *ascii : "");
        } else if (!ascii.ok()) {
            ADD_FAILURE() << c.input << " failed with " << ascii.error();
        } else {
            EXPECT_EQ(*ascii, c.ascii) << c.input;
        }
    }
}

}  // namespace
}  // namespace ombrel::url
