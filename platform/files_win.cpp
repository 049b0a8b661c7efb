#include <windows.h>

#include <algorithm>
#include <vector>

#include "ombrel/platform/files.h"
#include "ombrel/platform/os_error.h"

namespace ombrel::platform {
namespace {

Error os_error() {
    return make_error(last_os_error_text());
}

// FileDispositionInfoEx: the mingw-w64 headers hide it behind a Windows version number that
// no _WIN32_WINNT value reaches.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

bool write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return os_error();
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            Error e = os_error();
            CloseHandle(h);
            return e;
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    CloseHandle(h);
    return out;
}

Result<std::uint64_t> file_size(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return os_error();
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Result<void> append_file_shared(const std::filesystem::path& path, std::string_view bytes) {
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return os_error();
    bool ok = write_all(h, bytes);
    Error e = ok ? Error{} : os_error();
    CloseHandle(h);
    if (!ok) return e;
    return {};
}

Result<void> write_file_durable(const std::filesystem::path& path, std::string_view bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return os_error();
    if (!write_all(h, bytes) || !FlushFileBuffers(h)) {
        Error e = os_error();
        CloseHandle(h);
        return e;
    }
    if (!CloseHandle(h)) return os_error();
    return {};
}

Result<void> write_file_shared(const std::filesystem::path& path, std::string_view bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return os_error();
    if (!write_all(h, bytes)) {
        Error e = os_error();
        CloseHandle(h);
        return e;
    }
    if (!CloseHandle(h)) return os_error();
    return {};
}

Result<void> copy_file_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // CopyFileExW refuses a read-only target, and one that is hidden or a system file while
    // the source is not; the copy takes the source's attributes anyway. A missing target
    // makes this fail, which changes nothing.
    SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, 0)) return os_error();
    return {};
}

Result<void> delete_file(const std::filesystem::path& path) {
    if (DeleteFileW(path.c_str())) return {};
    if (GetLastError() != ERROR_ACCESS_DENIED) return os_error();
    HANDLE h =
        CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return os_error();
    FILE_DISPOSITION_INFO_EX info{};
    info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                 FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    bool ok = SetFileInformationByHandle(h, kFileDispositionInfoEx, &info, sizeof info);
    Error e = ok ? Error{} : os_error();
    CloseHandle(h);
    if (!ok) return e;
    return {};
}

Result<void> remove_empty_dir(const std::filesystem::path& path) {
    if (!RemoveDirectoryW(path.c_str())) return os_error();
    return {};
}

namespace {

// FILE_RENAME_INFO as FileRenameInfoEx reads it (flags in place of the boolean), and the
// class's number; the mingw-w64 headers offer both only for newer Windows versions.
struct RenameInfoEx {
    DWORD Flags;
    HANDLE RootDirectory;
    DWORD FileNameLength;
    WCHAR FileName[1];
};
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames an open handle's file with POSIX semantics: an existing target that another
// process holds open (with delete sharing) is replaced instead of refusing the rename.
bool rename_posix(const std::filesystem::path& from, const std::filesystem::path& to) {
    HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::wstring& target = to.native();
    std::vector<unsigned char> buf(sizeof(RenameInfoEx) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    BOOL ok =
        SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
    DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return ok != FALSE;
}

}  // namespace

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED && rename_posix(from, to)) return {};
    return make_error(os_error_text(static_cast<int>(err)));
}

}  // namespace ombrel::platform
