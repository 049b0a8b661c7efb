#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ombrel/platform/registry.h"
#include "support/sandbox.h"

namespace ombrel::platform {
namespace {

using namespace std::string_literals;

TEST(Registry, ValuesEncodeAndDecodeAsTheRegistryStoresThem) {
    EXPECT_EQ(reg_string("A\xD0\x96").data, "A\0\x16\x04\0\0"s);              // UTF-16LE, one NUL
    EXPECT_EQ(reg_string("\xF0\x9F\x98\x80").data, "\x3D\xD8\x00\xDE\0\0"s);  // a surrogate pair
    EXPECT_EQ(reg_string("a\xFF").data, "a\0\xFD\xFF\0\0"s);  // ill-formed byte: U+FFFD
    EXPECT_EQ(reg_dword(0x01020304).data, "\x04\x03\x02\x01"s);
    EXPECT_EQ(reg_qword(0x0102030405060708ull).data, "\x08\x07\x06\x05\x04\x03\x02\x01"s);

    struct TextCase {
        RegValue value;
        std::optional<std::string> text;
    } texts[] = {
        {reg_string("proxy:8080"), "proxy:8080"},
        {reg_expand_string("%TEMP%\\x"), "%TEMP%\\x"},  // not expanded
        {{RegType::MultiString, "a\0\0\0b\0\0\0\0\0"s}, "a\0b"s},
        {{RegType::String, "a\0\0\0\0\0"s}, "a"},  // every trailing NUL dropped
        {{RegType::String, "a\0b"s}, "a"},         // odd last byte dropped
        {{RegType::String,
          "\x3D\xD8"
          "a\0"s},
         "\xEF\xBF\xBD"
         "a"},  // unpaired surrogate
        {reg_dword(1), std::nullopt},
        {reg_binary("a\0"s), std::nullopt},
    };
    for (const auto& c : texts) EXPECT_EQ(reg_text(c.value), c.text);

    struct NumberCase {
        RegValue value;
        std::optional<std::uint32_t> number;
    } numbers[] = {
        {reg_dword(1), 1u},
        {{RegType::DwordBigEndian, "\x01\x02\x03\x04"s}, 0x01020304u},
        {{RegType::Dword, "\x01\x00\x00"s}, std::nullopt},  // wrong size
        {reg_qword(1), std::nullopt},
        {reg_string("1"), std::nullopt},
    };
    for (const auto& c : numbers) EXPECT_EQ(reg_number32(c.value), c.number);
    EXPECT_EQ(reg_number64(reg_qword(1ull << 40)), 1ull << 40);
    EXPECT_EQ(reg_number64(reg_dword(1)), std::nullopt);
}

// Runs against the real registry under Wine and against the file-backed stand-in on Linux.
class RegistryKeys : public ::testing::Test {
  protected:
    test::Sandbox box;
    test::ScopedEnv dir{"OMBREL_REGISTRY_DIR", box.path().string()};
    std::string path = "Software\\OmbrelTests\\k" + std::to_string(std::random_device{}());
    ~RegistryKeys() override { (void)RegKey::remove_tree(RegRoot::CurrentUser, path); }
};

TEST_F(RegistryKeys, RoundTripsEveryTypeAndDeletes) {
    EXPECT_FALSE(RegKey::open(RegRoot::CurrentUser, path).ok());
    auto key = RegKey::create(RegRoot::CurrentUser, path);
    ASSERT_TRUE(key.ok()) << key.error();
    RegValue values[] = {
        reg_string("127.0.0.1:10809"),
        reg_expand_string("%APPDATA%"),
        reg_dword(0xFFFFFFFF),
        reg_qword(0x0102030405060708ull),
        reg_binary("\x46\0\0\0\xFF"s),
        reg_string(""),
        {RegType::MultiString, "a\0\0\0"s},
        {RegType::DwordBigEndian, "\0\0\0\x01"s},
    };
    for (std::size_t i = 0; i < std::size(values); ++i)
        ASSERT_TRUE(key->set("v" + std::to_string(i), values[i]).ok());

    auto reopened = RegKey::open(RegRoot::CurrentUser, path);
    ASSERT_TRUE(reopened.ok());
    for (std::size_t i = 0; i < std::size(values); ++i) {
        auto got = reopened->get("V" + std::to_string(i));  // names ignore letter case
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, values[i]) << i;
    }
    EXPECT_EQ(reopened->get_text("v0"), "127.0.0.1:10809");
    EXPECT_EQ(reopened->get_number32("v2"), 0xFFFFFFFFu);
    EXPECT_EQ(reopened->get_number32("v0"), std::nullopt);  // another type counts as absent

    auto missing = reopened->get("absent");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
    EXPECT_EQ(reopened->get_text("absent"), std::nullopt);

    ASSERT_TRUE(key->remove("v0").ok());
    EXPECT_FALSE(*reopened->get("v0"));
    EXPECT_FALSE(key->remove("v0").ok());  // already gone
}

TEST_F(RegistryKeys, ReadOnlyKeysRefuseWritesAndKeysNestAndGo) {
    ASSERT_TRUE(RegKey::create(RegRoot::CurrentUser, path + "\\Child\\Leaf").ok());
    EXPECT_TRUE(RegKey::open(RegRoot::CurrentUser, path + "\\child").ok());  // parents made too
    auto read_only = RegKey::open(RegRoot::CurrentUser, path);
    ASSERT_TRUE(read_only.ok());
    auto refused = read_only->set("x", reg_dword(1));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("(os error "), std::string::npos) << refused.error();
    auto writable = RegKey::open(RegRoot::CurrentUser, path, true);
    ASSERT_TRUE(writable.ok());
    EXPECT_TRUE(writable->set("x", reg_dword(1)).ok());

    ASSERT_TRUE(RegKey::remove_tree(RegRoot::CurrentUser, path).ok());
    EXPECT_FALSE(RegKey::open(RegRoot::CurrentUser, path).ok());
    EXPECT_FALSE(RegKey::open(RegRoot::CurrentUser, path + "\\Child\\Leaf").ok());
    EXPECT_FALSE(RegKey::remove_tree(RegRoot::CurrentUser, path).ok());
}

}  // namespace
}  // namespace ombrel::platform
