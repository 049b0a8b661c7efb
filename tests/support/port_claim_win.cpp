#include <windows.h>

#include <filesystem>
#include <system_error>

#include "support/port_claim.h"

namespace ombrel::test {
namespace {

// One lock file for the machine, a byte of it for each port. Under Wine, Z:\tmp is the Unix
// /tmp and Wine takes a byte-range lock as the system's own file lock, so the Windows tests
// of every Wine prefix and the native tests all see each other's claims; elsewhere the
// temporary folder serves. The system drops a process's locks when it ends, however it ends.
HANDLE lock_file() {
    static const HANDLE file = [] {
        std::error_code error;
        const std::filesystem::path wine_tmp = L"Z:\\tmp";
        const auto folder = std::filesystem::is_directory(wine_tmp, error)
                                ? wine_tmp
                                : std::filesystem::temp_directory_path(error);
        const auto path = folder / L"ombrel-test-ports.lock";
        return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }();
    return file;
}

}  // namespace

bool claim_port_machine_wide(std::uint16_t port) {
    const HANDLE file = lock_file();
    if (file == INVALID_HANDLE_VALUE) return true;  // nothing to share claims through
    OVERLAPPED at{};
    at.Offset = port;
    return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                        &at) != FALSE;
}

void release_port_machine_wide(std::uint16_t port) {
    const HANDLE file = lock_file();
    if (file == INVALID_HANDLE_VALUE) return;
    OVERLAPPED at{};
    at.Offset = port;
    (void)::UnlockFileEx(file, 0, 1, 0, &at);
}

}  // namespace ombrel::test
