/*
 * Lists a process's direct children by taking a Toolhelp snapshot of every process and keeping the
 * entries whose recorded parent id matches; the current id comes straight from the OS.
 */
#include <windows.h>
#include <tlhelp32.h>

#include "ombrel/platform/process_info.h"

namespace ombrel::platform {

std::uint32_t current_process_id() {
    return GetCurrentProcessId();
}

std::vector<std::uint32_t> child_processes(std::uint32_t pid) {
    std::vector<std::uint32_t> children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return children;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    // An entry whose own id equals pid is skipped, so a process never lists itself, and a failed
    // snapshot yields an empty list.
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == pid && entry.th32ProcessID != pid)
            children.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return children;
}

}  // namespace ombrel::platform
