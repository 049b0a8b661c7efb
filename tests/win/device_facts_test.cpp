/*
 * Checks that the device facts and identity the program reads match what the machine's registry
 * and environment hold. The first test reads the machine GUID and version values itself through
 * RegGetValueW. It compares them with read_device_facts, then checks that the hwid is the first 32
 * hex digits of SHA-256 over "ombrel:" plus the GUID, and that os_version joins major, minor and
 * build with dots. The second test sets COMPUTERNAME for each case through a scoped guard and
 * checks which device name comes back, including the "Windows PC" fallback.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ombrel/common/digest.h"
#include "ombrel/platform/device_facts.h"
#include "store/device.h"

namespace ombrel::store {
namespace {

// A value read straight through the Win32 API, to check our reading against.
std::optional<std::wstring> raw_string(const wchar_t* key, const wchar_t* name) {
    // The first call only asks for the size in bytes, terminating null included; the second fills
    // a buffer of that size. RRF_SUBKEY_WOW6464KEY reads the 64-bit registry view whatever the
    // test's own bitness.
    DWORD size = 0;
    const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, flags, nullptr, nullptr, &size) != 0)
        return std::nullopt;
    std::wstring out(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, flags, nullptr, out.data(), &size) != 0)
        return std::nullopt;
    // The buffer holds size/2 characters, null included, so it is cut back to the text before the
    // first null.
    out.resize(wcslen(out.c_str()));
    return out;
}

std::optional<DWORD> raw_dword(const wchar_t* key, const wchar_t* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY,
                     nullptr, &value, &size) != 0)
        return std::nullopt;
    return value;
}

std::string narrow(const std::wstring& w) {  // the values compared here are ASCII
    return std::string(w.begin(), w.end());
}

TEST(DeviceFacts, ReadFromTheMachineRegistry) {
    const wchar_t* crypto = L"SOFTWARE\\Microsoft\\Cryptography";
    const wchar_t* version = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    auto guid = raw_string(crypto, L"MachineGuid");
    ASSERT_TRUE(guid) << "the Wine prefix has a machine GUID";

    platform::DeviceFacts facts = platform::read_device_facts();
    EXPECT_EQ(facts.machine_guid, narrow(*guid));
    ASSERT_TRUE(facts.version);
    EXPECT_EQ(facts.version->major, raw_dword(version, L"CurrentMajorVersionNumber"));
    EXPECT_EQ(facts.version->minor, raw_dword(version, L"CurrentMinorVersionNumber"));
    auto build = raw_string(version, L"CurrentBuildNumber");
    ASSERT_TRUE(build);
    EXPECT_EQ(facts.version->build, narrow(*build));

    DeviceInfo info = read_device_identity();
    EXPECT_EQ(info.hwid, sha256_hex("ombrel:" + narrow(*guid)).substr(0, 32));
    // A missing major or minor falls back to 10 or 0, e.g. "10.0.19045" for build "19045".
    EXPECT_EQ(info.os_version, std::to_string(facts.version->major.value_or(10)) + "." +
                                   std::to_string(facts.version->minor.value_or(0)) + "." +
                                   narrow(*build));
}

// Sets COMPUTERNAME for one case (nullopt unsets it) and puts the old value back.
class ComputerName {
  public:
    explicit ComputerName(const std::optional<std::wstring>& value) {
        wchar_t buf[512];
        DWORD n = GetEnvironmentVariableW(L"COMPUTERNAME", buf, 512);
        // n is 0 when the variable is unset and 512 or more when the buffer is too small; in both
        // cases old_ stays empty, so the destructor removes the variable.
        if (n > 0 && n < 512) old_ = std::wstring(buf, n);
        // A null value removes the variable rather than setting it empty.
        SetEnvironmentVariableW(L"COMPUTERNAME", value ? value->c_str() : nullptr);
    }
    ~ComputerName() { SetEnvironmentVariableW(L"COMPUTERNAME", old_ ? old_->c_str() : nullptr); }

  private:
    std::optional<std::wstring> old_;
};

TEST(DeviceFacts, ComputerNameFromTheEnvironment) {
    struct Case {
        std::optional<std::wstring> value;
        std::string device_name;
    } cases[] = {
        {L"WORKSTATION-7", "WORKSTATION-7"},
        {L"\x041F\x041A", "\xD0\x9F\xD0\x9A"},
        {std::nullopt, "Windows PC"},
        {std::wstring(L"PC\xD800"), "Windows PC"},  // unpaired surrogate: not valid Unicode
        {L"PC\r\nX-Injected: 1", "Windows PC"},
    };
    for (const auto& c : cases) {
        ComputerName name(c.value);
        EXPECT_EQ(read_device_identity().device_name, c.device_name) << c.device_name;
    }
}

}  // namespace
}  // namespace ombrel::store
