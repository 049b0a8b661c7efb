#include <windows.h>

#include <vector>

#include "ombrel/platform/device_facts.h"
#include "ombrel/platform/registry.h"

namespace ombrel::platform {
namespace {

// The variable as UTF-8, or nullopt when it is unset or holds an unpaired surrogate.
std::optional<std::string> environment_utf8(const wchar_t* name) {
    std::vector<wchar_t> buf(64);
    for (;;) {
        SetLastError(ERROR_SUCCESS);  // an empty value returns 0 without setting an error
        DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set but empty
        }
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
    if (buf.empty()) return std::string();
    int len = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buf.data(),
                                  static_cast<int>(buf.size()), nullptr, 0, nullptr, nullptr);
    if (len <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buf.data(), static_cast<int>(buf.size()),
                        out.data(), len, nullptr, nullptr);
    return out;
}

}  // namespace

DeviceFacts read_device_facts() {
    DeviceFacts facts;
    if (auto key = RegKey::open(RegRoot::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography"))
        facts.machine_guid = key->get_text("MachineGuid");
    if (auto key =
            RegKey::open(RegRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"))
        facts.version = VersionFacts{key->get_number32("CurrentMajorVersionNumber"),
                                     key->get_number32("CurrentMinorVersionNumber"),
                                     key->get_text("CurrentBuildNumber")};
    facts.computer_name = environment_utf8(L"COMPUTERNAME");
    return facts;
}

}  // namespace ombrel::platform
