#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "net/system_proxy.h"

namespace ombrel::net {
namespace {

using namespace store;

const wchar_t kSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A value as the registry holds it, read and written straight through Win32, so that the
// check does not lean on the registry layer under test.
struct Raw {
    DWORD type = REG_NONE;
    std::string bytes;
    bool operator==(const Raw&) const = default;
};

void PrintTo(const Raw& raw, std::ostream* out) {
    *out << "type " << raw.type << ":";
    for (unsigned char b : raw.bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", b);
        *out << hex;
    }
}

using Values = std::map<std::wstring, std::optional<Raw>>;

Raw text(std::wstring_view units, DWORD type = REG_SZ, bool terminated = true) {
    std::wstring data(units);
    if (terminated) data += L'\0';
    return {type, std::string(reinterpret_cast<const char*>(data.data()), data.size() * 2)};
}

Raw number(DWORD type, std::string bytes) {
    return {type, std::move(bytes)};
}

std::optional<Raw> get_raw(HKEY key, const std::wstring& name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::string bytes(size, '\0');
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()),
                         &size) != ERROR_SUCCESS)
        return std::nullopt;
    bytes.resize(size);
    return Raw{type, bytes};
}

class SystemProxyWin : public ::testing::Test {
  protected:
    HKEY key = nullptr;
    Values saved;

    SystemProxyWin() {
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0,
                                  KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        saved = now();
    }
    ~SystemProxyWin() override {
        put(saved);
        RegCloseKey(key);
    }

    Values now() const {
        Values out;
        for (const wchar_t* name :
             {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"})
            out[name] = get_raw(key, name);
        return out;
    }
    void put(const Values& values) const {
        for (const auto& [name, value] : values) {
            if (value)
                ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, value->type,
                                         reinterpret_cast<const BYTE*>(value->bytes.data()),
                                         static_cast<DWORD>(value->bytes.size())),
                          ERROR_SUCCESS);
            else
                RegDeleteValueW(key, name.c_str());
        }
    }
};

const Raw kOn = number(REG_DWORD, std::string("\1\0\0\0", 4));
const Raw kOff = number(REG_DWORD, std::string(4, '\0'));

TEST_F(SystemProxyWin, TakeOverAndRestoreRoundTripThroughTheRegistry) {
    const std::wstring bypass(kProxyBypassList.begin(), kProxyBypassList.end());
    const Values taken = {{L"ProxyEnable", kOn},
                          {L"ProxyServer", text(L"127.0.0.1:17809")},
                          {L"ProxyOverride", text(bypass)},
                          {L"AutoConfigURL", std::nullopt}};
    const Values plain = {{L"ProxyEnable", kOn},
                          {L"ProxyServer", text(L"http=corp.example:3128;https=\u043f\u0440:1")},
                          {L"ProxyOverride", text(L"<local>;*.corp")},
                          {L"AutoConfigURL", text(L"http://wpad.corp/wpad.dat")}};
    struct Case {
        const char* name;
        Values user;
        ProxyBackup backup;
        Values restored;
    } cases[] = {
        {"values of the written types come back byte for byte",
         plain,
         {1,
          "http=corp.example:3128;https=\xD0\xBF\xD1\x80:1",
          "<local>;*.corp",
          "http://wpad.corp/wpad.dat",
          {}},
         plain},
        {"other text and number types come back as the written types",
         {{L"ProxyEnable", number(REG_DWORD_BIG_ENDIAN, std::string("\0\0\0\1", 4))},
          {L"ProxyServer", text(L"%PROXY%:8080", REG_EXPAND_SZ)},
          {L"ProxyOverride", text(std::wstring(L"<local>\0", 8), REG_MULTI_SZ)},
          {L"AutoConfigURL", text(L"http://wpad/", REG_SZ, false)}},
         {1, "%PROXY%:8080", "<local>", "http://wpad/", {}},
         {{L"ProxyEnable", kOn},
          {L"ProxyServer", text(L"%PROXY%:8080")},
          {L"ProxyOverride", text(L"<local>")},
          {L"AutoConfigURL", text(L"http://wpad/")}}},
        {"values of other types count as absent",
         {{L"ProxyEnable", number(REG_DWORD, std::string("\1\0\0\0\0", 5))},
          {L"ProxyServer", kOn},
          {L"ProxyOverride", number(REG_BINARY, "<local>")},
          {L"AutoConfigURL", std::nullopt}},
         {0, {}, {}, {}, {}},
         {{L"ProxyEnable", kOff},
          {L"ProxyServer", std::nullopt},
          {L"ProxyOverride", std::nullopt},
          {L"AutoConfigURL", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.user);
        auto backup = read_system_proxy();
        ASSERT_TRUE(backup.ok()) << backup.error();
        EXPECT_EQ(*backup, c.backup);

        ASSERT_TRUE(enable_system_proxy(17809).ok());
        EXPECT_EQ(now(), taken);
        EXPECT_EQ(system_proxy_text(), "127.0.0.1:17809");

        EXPECT_EQ(restore_system_proxy(*backup, 17809),
                  (ProxyRestoreOutcome{ProxyRestoreOutcome::Kind::Restored, ""}));
        EXPECT_EQ(now(), c.restored);
    }
}

}  // namespace
}  // namespace ombrel::net
