#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "ombrel/platform/os_error.h"
#include "ombrel/platform/paths.h"

namespace ombrel::platform {

Result<std::filesystem::path> roaming_data_dir(std::string_view identifier) {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw);
    if (FAILED(hr)) {
        if (raw) CoTaskMemFree(raw);
        return make_error(os_error_text(static_cast<int>(hr)));
    }
    std::filesystem::path base(raw);
    CoTaskMemFree(raw);
    return base / path_from_utf8(identifier);
}

Result<std::filesystem::path> program_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return make_error(last_os_error_text());
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

std::filesystem::path program_dir() {
    auto path = program_path();
    return path ? path->parent_path() : std::filesystem::path();
}

std::filesystem::path program_files_dir() {
    // The system's own answer, never the environment: a user's process could set
    // "ProgramFiles" before an elevated install and have the LocalSystem service run from a
    // folder that the user can write.
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &raw);
    std::filesystem::path folder = SUCCEEDED(hr) && raw
                                       ? std::filesystem::path(raw)
                                       : std::filesystem::path(L"C:\\Program Files");
    if (raw) CoTaskMemFree(raw);
    return folder;
}

std::string exe_name(std::string_view base) {
    return std::string(base) + ".exe";
}

}  // namespace ombrel::platform
