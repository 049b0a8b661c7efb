#include <gtest/gtest.h>

#include "subscription/subscription_link.h"

namespace ombrel::subscription {
namespace {

TEST(SubscriptionLink, NormalizesToTheStoredBase) {
    struct Case {
        const char* link;
        const char* base;
    } cases[] = {
        {"  https://example.com/sub/json/ ", "https://example.com/sub"},
        {"\xC2\xA0\thttps://example.com/sub\xE3\x80\x80\n",
         "https://example.com/sub"},                                            // NBSP, U+3000
        {"https://example.com/sub//json", "https://example.com/sub/"},          // one "/" stays
        {"https://example.com/sub/json/json", "https://example.com/sub/json"},  // removed once
        {"https://example.com/sub///", "https://example.com/sub"},
        {"https://example.com/sub/JSON", "https://example.com/sub/JSON"},   // case matters
        {"https://example.com/sub?x=1", "https://example.com/sub?x=1"},     // query kept
        {"https://example.com/sub?x=/json", "https://example.com/sub?x="},  // plain text
        {"\xE2\x80\x8Bhttps://example.com/s",
         "\xE2\x80\x8Bhttps://example.com/s"},  // U+200B is no White_Space
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_subscription_link(c.link), c.base) << c.link;
}

TEST(SubscriptionLink, AcceptsOnlyHttpsLinksWithAHostAndAPath) {
    struct Case {
        const char* link;
        const char* base;  // nullptr: "invalid_url"
    } cases[] = {
        {" https://example.com/sub/json/", "https://example.com/sub"},
        {"HTTPS://Example.COM/sub", "HTTPS://Example.COM/sub"},  // stored as pasted
        {"https://example.com/a", "https://example.com/a"},
        {"https://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84/sub",
         "https://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84/sub"},
        {"https://user:pass@127.0.0.1:8443/s/", "https://user:pass@127.0.0.1:8443/s"},
        {"https://[::1]/api/v1/sub?token=1#x", "https://[::1]/api/v1/sub?token=1#x"},
        {"http://example.com/sub", nullptr},
        {"ftp://example.com/sub", nullptr},
        {"example.com/sub", nullptr},
        {"https://example.com", nullptr},
        {"https://example.com/", nullptr},
        {"https://example.com/json", nullptr},   // the base is the bare host
        {"https://example.com//json", nullptr},  // the base's path is "/"
        {"https://example.com/?q=1", nullptr},   // query and fragment do not count
        {"https://example.com/.", nullptr},      // resolves to "/"
        {"https:///sub", nullptr},               // "sub" becomes the host
        {"https://exa mple.com/sub", nullptr},
        {"https://xn--a.example/sub", nullptr},
        {"https://example.com:99999/sub", nullptr},
        {"https://user@/sub", nullptr},
        {"https://1.2.3.4.5/sub", nullptr},
        {"", nullptr},
        {" \t ", nullptr},
    };
    for (const auto& c : cases) {
        auto base = check_subscription_link(c.link);
        if (c.base) {
            ASSERT_TRUE(base.ok()) << c.link;
            EXPECT_EQ(*base, c.base);
        } else {
            ASSERT_FALSE(base.ok()) << c.link;
            EXPECT_EQ(base.error(), "invalid_url");  // never the link itself
        }
    }
}

// A link past the cap is refused before the URL parser sees it, even when it would parse;
// the cap counts the base link, so white space and "/json" around it do not count.
TEST(SubscriptionLink, RefusesALinkLongerThanTheCap) {
    const std::string prefix = "https://example.com/";
    const auto link_of = [&](std::size_t bytes) {
        return prefix + std::string(bytes - prefix.size(), 'a');
    };
    const std::size_t cap = kMaxSubscriptionLinkBytes;
    struct Case {
        std::string link;
        bool accepted;
    } cases[] = {
        {link_of(cap), true},
        {"  " + link_of(cap) + "/json/ \n", true},
        {link_of(cap + 1), false},
        {link_of(cap + 1) + "/json", false},
        {link_of(64 * 1024), false},
    };
    for (const auto& c : cases) {
        auto base = check_subscription_link(c.link);
        EXPECT_EQ(base.ok(), c.accepted) << c.link.size() << " bytes";
        if (base.ok()) {
            EXPECT_EQ(*base, link_of(cap));
        } else {
            EXPECT_EQ(base.error(), "invalid_url");
        }
    }
}

}  // namespace
}  // namespace ombrel::subscription
