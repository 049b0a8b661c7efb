#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ombrel/common/json.h"
#include "ombrel/common/json_stream.h"

namespace ombrel::json {
namespace {

std::string literal(std::string_view s) {
    std::string out;
    append_string_literal(out, s);
    return out;
}

TEST(JsonWrite, StringEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xF0\x9F\x98\x80",
         "\"\xD0\x9F\xD1\x80\xD0\xB8\xF0\x9F\x98\x80\""},
        // Ill-formed UTF-8 must never make the output invalid.
        {"a\xFF"
         "b\xC3",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(literal(c.in), c.out) << c.in;
        auto back = parse(c.out);
        ASSERT_TRUE(back.ok()) << back.error();
    }
}

TEST(JsonWrite, NumbersReadBackExactly) {
    struct Case {
        double in;
        const char* out;
    } cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {55.7558, "55.7558"},
        {-37.6173, "-37.6173"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.2345678901234567e16, "1.2345678901234568e16"},
        {1e21, "1e21"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {123.456, "123.456"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(number_text(c.in), c.out);
        auto back = parse(number_text(c.in));
        ASSERT_TRUE(back.ok()) << c.out;
        ASSERT_TRUE(back->is_number_float()) << c.out;
        EXPECT_EQ(back->get<double>(), c.in) << c.out;
        EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(c.in)) << c.out;
    }
    EXPECT_EQ(to_compact(Value(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(to_compact(Value(-std::numeric_limits<double>::infinity())), "null");
}

Value sample() {
    return Value::parse(R"({"b":[1,-2,1.5,true,null,"x",[],{}],"a":{"z":{"y":[]}},"e":{}})");
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
    EXPECT_EQ(to_compact(sample()),
              R"({"a":{"z":{"y":[]}},"b":[1,-2,1.5,true,null,"x",[],{}],"e":{}})");
    EXPECT_EQ(to_pretty(sample()),
              "{\n"
              "  \"a\": {\n"
              "    \"z\": {\n"
              "      \"y\": []\n"
              "    }\n"
              "  },\n"
              "  \"b\": [\n"
              "    1,\n"
              "    -2,\n"
              "    1.5,\n"
              "    true,\n"
              "    null,\n"
              "    \"x\",\n"
              "    [],\n"
              "    {}\n"
              "  ],\n"
              "  \"e\": {}\n"
              "}");
    EXPECT_EQ(to_pretty(Value("s")), "\"s\"");
    EXPECT_EQ(to_pretty(Value::array()), "[]");
    EXPECT_EQ(to_compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(to_compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(JsonWrite, WriterKeepsTheCallersMemberOrder) {
    std::string out;
    Writer w(out, Writer::Style::pretty);
    w.begin_object();
    w.key("z");
    w.unsigned_integer(1);
    w.key("a");
    w.begin_array();
    w.string("x");
    w.end_array();
    w.end_object();
    EXPECT_EQ(out, "{\n  \"z\": 1,\n  \"a\": [\n    \"x\"\n  ]\n}");
}

TEST(JsonParse, AcceptsAndKeepsNumberKinds) {
    auto v = parse(
        " \t\r\n{\"u\": 18446744073709551615, \"n\": -9223372036854775808, "
        "\"big\": 18446744073709551616, \"neg0\": -0, \"f\": 17808.0, \"e\": 1E2, "
        "\"tiny\": 1e-400, \"s\": \"\\u00e9\\ud83d\\ude00\\/\\u0000\"} \n");
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    EXPECT_EQ((*v)["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ((*v)["n"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE((*v)["big"].is_number_float());
    EXPECT_EQ((*v)["big"].get<double>(), 18446744073709551616.0);
    EXPECT_TRUE((*v)["neg0"].is_number_float());
    EXPECT_TRUE(std::signbit((*v)["neg0"].get<double>()));
    EXPECT_TRUE((*v)["f"].is_number_float());
    EXPECT_EQ((*v)["e"].get<double>(), 100.0);
    EXPECT_EQ((*v)["tiny"].get<double>(), 0.0);
    EXPECT_EQ((*v)["s"].get<std::string>(), std::string("\xC3\xA9\xF0\x9F\x98\x80/\0", 8));
}

TEST(JsonParse, RefusesWithPosition) {
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"{}x", "trailing characters at line 1 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"1\n\n 2", "trailing characters at line 3 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\f1", "expected value at line 1 column 1"},
        {R"({"a":1,"a":2})", "duplicate key \"a\" at line 1 column 10"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trUe", "expected ident at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"-x", "invalid number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"NaN", "expected value at line 1 column 1"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
        {"[\xD0\x96]", "expected value at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_FALSE(v.ok()) << c.text;
        EXPECT_EQ(v.error(), c.error) << c.text;
    }
}

TEST(JsonParse, DepthLimitWithoutRecursion) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse(nested(127)).ok());
    auto deep = parse(nested(128));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(parse(nested(128), {.max_depth = 128}).ok());
    EXPECT_FALSE(parse("{\"a\":[]}", {.max_depth = 1}).ok());
    // Far beyond any stack: refused by the limit, and fine when allowed.
    EXPECT_FALSE(parse(nested(1000000)).ok());
    auto huge = parse(nested(50000), {.max_depth = 50000});
    ASSERT_TRUE(huge.ok());
    EXPECT_EQ(to_compact(*huge), nested(50000));
}

TEST(JsonParse, ObjectsComeBackSorted) {
    auto v = parse(R"({"tag":"proxy","protocol":"vless","Z":1,"é":2})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(to_compact(*v), R"({"Z":1,"protocol":"vless","tag":"proxy","é":2})");
}

TEST(JsonEqual, KeepsNumberKindsApart) {
    struct Case {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"1", "1.0", false},
        {"1.0", "1.0", true},
        {"[1,{\"a\":2}]", "[1,{\"a\":2.0}]", false},
        {"{\"a\":1}", "{\"b\":1}", false},
        {"[1,2]", "[1,2,3]", false},
        {"\"x\"", "\"x\"", true},
        {"null", "false", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strictly_equal(*parse(c.a), *parse(c.b)), c.equal) << c.a << " " << c.b;
    }
    // Signed and unsigned storage of one integer are the same number.
    EXPECT_TRUE(strictly_equal(Value(std::int64_t{5}), Value(std::uint64_t{5})));
    EXPECT_FALSE(
        strictly_equal(Value(std::int64_t{-1}), Value(std::uint64_t{18446744073709551615u})));
    EXPECT_FALSE(Value(1) == Value(1.5));
    EXPECT_TRUE(Value(1) == Value(1.0));  // why strictly_equal exists
}

TEST(JsonStream, ValueReaderYieldsTheSameTokensAsTheText) {
    const std::string text = R"({"a":[1,-2,1.5,"s",null,true,{}],"b":{"c":[]}})";
    TextReader from_text(text);
    Value v = *parse(text);
    ValueReader from_value(v);
    int depth = 0, tokens = 0;
    do {
        Token a, b;
        ASSERT_TRUE(from_text.next(a).ok());
        ASSERT_TRUE(from_value.next(b).ok());
        ASSERT_EQ(a.kind, b.kind) << tokens;
        EXPECT_EQ(describe(a), describe(b));
        EXPECT_EQ(a.s, b.s);
        if (a.kind == TokenKind::begin_array || a.kind == TokenKind::begin_object) ++depth;
        if (a.kind == TokenKind::end_array || a.kind == TokenKind::end_object) --depth;
        ++tokens;
    } while (depth > 0);
    EXPECT_EQ(tokens, 19);
    EXPECT_TRUE(from_text.finish().ok());
    EXPECT_EQ(from_value.position(), "");
}

}  // namespace
}  // namespace ombrel::json
