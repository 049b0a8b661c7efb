#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "subscription/response.h"

namespace ombrel::subscription {
namespace {

using namespace store;

constexpr std::int64_t kNow = 1700000123;

#define PRIVET "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"  // "Привет"

TEST(SubscriptionResponse, HeaderValuesDecodeBase64OnlyBehindTheExactPrefix) {
    struct Case {
        std::string value, decoded;
    } cases[] = {
        {"Plain title", "Plain title"},
        {"", ""},
        {"base64:0J/RgNC40LLQtdGC", PRIVET},
        {"base64:  SGk=\t", "Hi"},
        {"base64:", ""},
        // Any failure gives the empty text, never the raw value.
        {"base64:SGk", ""},
        {"base64:SGk=!", ""},
        {"base64:SGl=", ""},   // stray bits
        {"base64:/w==", ""},   // decodes, but not to UTF-8
        {"base64:S Gk=", ""},  // inner blank
        {"Base64:SGk=", "Base64:SGk="},
        {" base64:SGk=", " base64:SGk="},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_header_value(c.value), c.decoded) << c.value;
}

TEST(SubscriptionResponse, UsableValuesAreVisibleAsciiOrTabs) {
    EXPECT_TRUE(is_usable_header_value(""));
    EXPECT_TRUE(is_usable_header_value(" \t~!A"));
    EXPECT_FALSE(is_usable_header_value("a\x7F"));
    EXPECT_FALSE(is_usable_header_value("a\x01"));
    EXPECT_FALSE(is_usable_header_value("a\r\n"));
    EXPECT_FALSE(is_usable_header_value(PRIVET));
}

SubInfo defaults() {
    SubInfo info;
    info.title = "Ombrel VPN";
    info.update_interval_h = 12;
    info.updated_at = kNow;
    return info;
}

TEST(SubscriptionResponse, AccountHeadersFillSubInfo) {
    struct Case {
        const char* what;
        HeaderList headers;
        std::function<void(SubInfo&)> expect;  // changes from defaults()
    } cases[] = {
        {"no headers", {}, [](SubInfo&) {}},
        {"everything a provider sends",
         {{"Content-Type", "application/json"},
          {"profile-title", "base64:0JzQvtC5IFZQTiDwn5qA"},
          {"subscription-userinfo", "upload=1; download=2; total=3; expire=1700000000"},
          {"profile-update-interval", "6"},
          {"support-url", "https://t.me/support"},
          {"profile-web-page-url", "https://panel.example/u/1"},
          {"announce", "base64:0KHQutC40LTQutCwIDIwJQ=="}},
         [](SubInfo& i) {
             i.title = "\xD0\x9C\xD0\xBE\xD0\xB9 VPN \xF0\x9F\x9A\x80";
             i.upload = 1, i.download = 2, i.total = 3, i.expire = 1700000000;
             i.update_interval_h = 6;
             i.support_url = "https://t.me/support";
             i.web_page_url = "https://panel.example/u/1";
             i.announce = "\xD0\xA1\xD0\xBA\xD0\xB8\xD0\xB4\xD0\xBA\xD0\xB0 20%";
         }},
        {"names in any case",
         {{"Profile-Title", "Plain"}, {"SUPPORT-URL", "x"}},
         [](SubInfo& i) { i.title = "Plain", i.support_url = "x"; }},
        {"the first of repeated headers counts",
         {{"profile-title", "First"}, {"profile-title", "Second"}},
         [](SubInfo& i) { i.title = "First"; }},
        {"an unusable first value is not replaced by a later one",
         {{"profile-title", PRIVET}, {"profile-title", "Second"}},
         [](SubInfo&) {}},
        {"a title of broken Base64 is empty",
         {{"profile-title", "base64:!!"}},
         [](SubInfo& i) { i.title = ""; }},
        {"an empty title stays empty", {{"profile-title", ""}}, [](SubInfo& i) { i.title = ""; }},
        {"an announcement of blanks is none", {{"announce", "base64:ICAg"}}, [](SubInfo&) {}},
        {"an announcement is kept untrimmed",
         {{"announce", "  hi  "}},
         [](SubInfo& i) { i.announce = "  hi  "; }},
        {"empty links are kept",
         {{"support-url", ""}, {"profile-web-page-url", ""}},
         [](SubInfo& i) { i.support_url = "", i.web_page_url = ""; }},
        {"an unusable link is none", {{"support-url", "https://\x01"}}, [](SubInfo&) {}},
        {"unusable user info counts nothing",
         {{"subscription-userinfo", "upload=1; total=\xD0\x9F"}},
         [](SubInfo&) {}},
    };
    for (const auto& c : cases) {
        SubInfo expected = defaults();
        c.expect(expected);
        EXPECT_EQ(sub_info_from_headers(c.headers, kNow), expected) << c.what;
    }
}

TEST(SubscriptionResponse, UpdateIntervalIsClampedWithTwelveForAnythingUnreadable) {
    struct Case {
        std::string value;
        std::uint32_t hours;
    } cases[] = {
        {"0", 1},   {"1", 1},    {"6", 6},   {" +6 ", 6}, {"\t7\t", 7},       {"48", 48},
        {"49", 48}, {"100", 48}, {"-3", 12}, {"-0", 12},  {"daily", 12},      {"+", 12},
        {"", 12},   {"++6", 12}, {"6h", 12}, {"6 6", 12}, {"4294967296", 12}, {"4294967295", 48},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            sub_info_from_headers({{"profile-update-interval", c.value}}, kNow).update_interval_h,
            c.hours)
            << c.value;
    }
}

TEST(SubscriptionResponse, UserInfoItemsReadLeniently) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string value;
        std::uint64_t upload, download, total;
        std::optional<std::int64_t> expire;
    } cases[] = {
        {"upload=1; download=2; total=3; expire=0", 1, 2, 3, std::nullopt},
        {"upload=1;download=2", 1, 2, 0, std::nullopt},  // total missing
        {"total=-5", 0, 0, 0, std::nullopt},
        {"total=; expire=", 0, 0, 0, std::nullopt},  // empty values
        {"expire=1700000000", 0, 0, 0, 1700000000},
        {"expire=+1700000000; total=+7", 0, 0, 7, 1700000000},
        {"expire=-1", 0, 0, 0, std::nullopt},
        {"expire=1700000000.5; total=1e9", 0, 0, 0, std::nullopt},
        {"expire=5; expire=soon", 0, 0, 0, std::nullopt},  // the later invalid item wins
        {"upload=5; upload=6", 6, 0, 0, std::nullopt},
        {"upload =5; Download=6; total", 0, 0, 0, std::nullopt},  // keys are exact
        {"  upload= 5 ;download=\t6\t", 5, 6, 0, std::nullopt},
        {"upload=18446744073709551615; download=18446744073709551616", kMax, 0, 0, std::nullopt},
        {"expire=9223372036854775808", 0, 0, 0, std::nullopt},  // past i64
        {";;upload=1;;", 1, 0, 0, std::nullopt},
        {"upload=1=2", 0, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SubInfo info = sub_info_from_headers({{"subscription-userinfo", c.value}}, kNow);
        EXPECT_EQ(info.upload, c.upload) << c.value;
        EXPECT_EQ(info.download, c.download) << c.value;
        EXPECT_EQ(info.total, c.total) << c.value;
        EXPECT_EQ(info.expire, c.expire) << c.value;
    }
}

TEST(SubscriptionResponse, DeviceLimitNeedsHwidALimitWordAndTrue) {
    struct Case {
        HeaderList headers;
        bool limit;
    } cases[] = {
        {{{"x-hwid-limit-reached", "TRUE"}}, true},
        {{{"X-HWID-Max-Devices-Reached", "tRuE"}}, true},
        {{{"hwid-exceeded", "true"}}, true},
        {{{"x-hwidmax", "true"}}, true},
        {{{"x-hwid-limit-reached", "1"}}, false},
        {{{"x-hwid-limit-reached", "yes"}}, false},
        {{{"x-hwid-limit-reached", "true1"}}, false},
        {{{"x-hwid-limit-reached", " true"}}, false},
        {{{"x-limit-reached", "true"}}, false},
        {{{"x-hwid", "true"}}, false},
        {{{"x-hwid-active", "true"}}, false},
        // Every header counts, repeats included.
        {{{"x-hwid-limit-reached", "false"}, {"x-hwid-limit-reached", "True"}}, true},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reports_device_limit(c.headers), c.limit)
            << c.headers[0].first << ": " << c.headers[0].second;
    }
}

TEST(SubscriptionResponse, BodyIsAnArrayOrOneObject) {
    struct Case {
        std::string body;
        std::size_t configs;  // when it reads
        std::string error;    // sub_error_text when it does not
    } cases[] = {
        {"[]", 0, ""},
        {"[{\"a\":1}, 2, null]", 3, ""},
        {" {\"outbounds\":[]} \n", 1, ""},
        {"42", 0, "parse:unexpected body"},
        {"\"[]\"", 0, "parse:unexpected body"},
        {"null", 0, "parse:unexpected body"},
        {"<!DOCTYPE html><html></html>", 0, "parse:expected value at line 1 column 1"},
        {"", 0, "parse:EOF while parsing a value at line 1 column 0"},
        {"[{}", 0, "parse:EOF while parsing a list at line 1 column 3"},
        {"[{}] x", 0, "parse:trailing characters at line 1 column 6"},
        {"{\"a\":1,\"a\":2}", 0, "parse:duplicate key \"a\" at line 1 column 10"},
    };
    for (const auto& c : cases) {
        auto result = configs_from_body(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << c.body;
            EXPECT_EQ(result.value().size(), c.configs) << c.body;
        } else {
            ASSERT_FALSE(result.ok()) << c.body;
            EXPECT_EQ(sub_error_text(result.error()), c.error) << c.body;
        }
    }
}

TEST(SubscriptionResponse, ShortTextKeepsTheFirst160Characters) {
    std::string cyrillic;
    for (int i = 0; i < 200; ++i) cyrillic += "\xD0\x96";
    EXPECT_EQ(short_text(cyrillic), cyrillic.substr(0, 320));
    EXPECT_EQ(short_text("short"), "short");
    EXPECT_EQ(short_text(std::string(161, 'x')), std::string(160, 'x'));
    EXPECT_EQ(short_text("a\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ombrel::subscription
