#include <gtest/gtest.h>

#include "url/ip_text.h"

namespace ombrel::url {
namespace {

TEST(IpText, AcceptsOnlyThePlainAddressForms) {
    enum Kind { None, V4, V6 };
    struct Case {
        const char* text;
        Kind kind;
    } cases[] = {
        {"0.0.0.0", V4},
        {"255.255.255.255", V4},
        {"10.0.0.1", V4},
        {"256.0.0.1", None},
        {"01.2.3.4", None},  // leading zero
        {"1.2.3", None},
        {"1.2.3.4.5", None},
        {"1.2.3.", None},
        {"1..3.4", None},
        {"0x7f.0.0.1", None},
        {"1234.1.1.1", None},
        {"::", V6},
        {"::1", V6},
        {"1::", V6},
        {"fe80::", V6},
        {"FE80::1", V6},  // either case
        {"2001:db8:0:0:0:0:2:1", V6},
        {"1:2:3:4:5:6:7::", V6},      // "::" for one group
        {"1:2:3:4:5:6:7:8::", None},  // nine groups
        {"1:2:3:4:5:6:7", None},
        {"1:2:3:4:5:6:7:8:9", None},
        {"::ffff:1.2.3.4", V6},
        {"::1.2.3.4", V6},
        {"1:2:3:4:5:6:1.2.3.4", V6},
        {"1:2:3:4:5:6:7:1.2.3.4", None},
        {"::ffff:01.2.3.4", None},
        {"1.2.3.4::", None},
        {"::1.2.3.4:5", None},
        {":::", None},
        {"1:::2", None},
        {"1::2::3", None},
        {":1::2", None},
        {"1::2:", None},
        {"12345::", None},
        {"g::1", None},
        {"[::1]", None},
        {"fe80::1%eth0", None},
        {"::/0", None},
        {"", None},
        {"example.com", None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ipv4_text(c.text).has_value(), c.kind == V4) << c.text;
        EXPECT_EQ(parse_ipv6_text(c.text).has_value(), c.kind == V6) << c.text;
        EXPECT_EQ(is_address_text(c.text), c.kind != None) << c.text;
    }
}

TEST(IpText, ReadsTheBytesAndFindsMappedIpv4) {
    EXPECT_EQ(*parse_ipv4_text("192.0.2.33"), (Ipv4Bytes{192, 0, 2, 33}));
    auto v6 = parse_ipv6_text("2001:DB8::a:1.2.3.4");
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6, (Ipv6Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0x0a, 1, 2, 3, 4}));
    EXPECT_FALSE(mapped_ipv4(*v6));
    EXPECT_EQ(mapped_ipv4(*parse_ipv6_text("::ffff:a00:1")), (Ipv4Bytes{10, 0, 0, 1}));
    EXPECT_EQ(mapped_ipv4(*parse_ipv6_text("0:0:0:0:0:FFFF:192.0.2.1")), (Ipv4Bytes{192, 0, 2, 1}));
    EXPECT_FALSE(mapped_ipv4(*parse_ipv6_text("::1.2.3.4")));  // compatible, not mapped
    EXPECT_FALSE(mapped_ipv4(*parse_ipv6_text("1::ffff:1.2.3.4")));
}

}  // namespace
}  // namespace ombrel::url
