#include <gtest/gtest.h>

#include <string>

#include "ombrel/common/digest.h"
#include "store/device.h"

namespace ombrel::store {
namespace {

using platform::DeviceFacts;
using platform::VersionFacts;

// Vectors computed apart from this code (sha256sum, Python's hashlib).
TEST(Digest, Sha256MatchesKnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DeviceIdentity, HwidIsTheHashOfThePrefixedGuidAsStored) {
    struct Case {
        std::optional<std::string> guid;
        std::string hwid;
    } cases[] = {
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "4317a14f0acb563e8e2048a34b105cc9"},
        {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
         "5aaea806ac0f70bb2ce47c6674503674"},  // no case fold
        {" 6ba7b810-9dad-11d1-80b4-00c04fd430c8\n", "0677f6e847c9044c7483b45c74ed7070"},  // no trim
        {std::nullopt, "00ec49fb17ff5b39b1db3e58ec08c82b"},  // "ombrel:" alone
        {"", "00ec49fb17ff5b39b1db3e58ec08c82b"},
    };
    for (const auto& c : cases) {
        DeviceFacts facts;
        facts.machine_guid = c.guid;
        EXPECT_EQ(device_identity_from(facts).hwid, c.hwid) << c.guid.value_or("(none)");
    }
}

TEST(DeviceIdentity, VersionFromTheVersionValues) {
    struct Case {
        std::optional<VersionFacts> version;
        std::string text;
    } cases[] = {
        {VersionFacts{10, 0, "22631"}, "10.0.22631"},
        {VersionFacts{10, 0, std::nullopt}, "10.0."},  // key without a build value
        {VersionFacts{std::nullopt, std::nullopt, "19045"}, "10.0.19045"},
        {VersionFacts{6, 3, "9600"}, "6.3.9600"},
        {VersionFacts{4294967295u, 0, "1"}, "4294967295.0.1"},
        {std::nullopt, "10.0"},  // key cannot be opened
    };
    for (const auto& c : cases) {
        DeviceFacts facts;
        facts.version = c.version;
        EXPECT_EQ(device_identity_from(facts).os_version, c.text);
    }
}

TEST(DeviceIdentity, NameFallsBackWhenUnsetOrUnfitForAHeader) {
    struct Case {
        std::optional<std::string> name;
        std::string device_name;
    } cases[] = {
        {"DESKTOP-4F2K9QX", "DESKTOP-4F2K9QX"},
        {"\xD0\x9F\xD0\x9A-1", "\xD0\x9F\xD0\x9A-1"},  // non-ASCII letters stay
        {"", ""},
        {std::nullopt, "Windows PC"},
        {"PC\r\nX-Injected: 1", "Windows PC"},
        {"PC\n", "Windows PC"},
        {"PC\tONE", "Windows PC"},
        {std::string("PC\0X", 4), "Windows PC"},
        {"PC\x7F", "Windows PC"},
        {"PC\xC2\x85", "Windows PC"},  // NEL, a C1 control
        {"PC\xFF", "Windows PC"},      // not UTF-8
    };
    for (const auto& c : cases) {
        DeviceFacts facts;
        facts.computer_name = c.name;
        EXPECT_EQ(device_identity_from(facts).device_name, c.device_name);
    }
}

TEST(DeviceIdentity, ReadsThisComputer) {
    DeviceInfo info = read_device_identity();
    EXPECT_EQ(info.hwid.size(), 32u);
    EXPECT_EQ(info.hwid.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(info.os_version.empty());
}

}  // namespace
}  // namespace ombrel::store
