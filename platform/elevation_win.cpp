#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "ombrel/platform/elevation.h"
#include "ombrel/platform/os_error.h"
#include "win_text.h"

namespace ombrel::platform {

ElevatedRun run_elevated_and_wait(const std::filesystem::path& program,
                                  std::string_view parameters) {
    std::wstring file = program.wstring();
    std::wstring params = to_wide(parameters);
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = params.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    ElevatedRun run;
    if (!ShellExecuteExW(&info)) {
        DWORD code = GetLastError();
        run.cancelled = code == ERROR_CANCELLED;
        run.error = os_error_text(static_cast<int>(code));
        return run;
    }
    run.started = true;
    run.exit_code = 1;  // unless it can be read
    if (info.hProcess) {
        WaitForSingleObject(info.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(info.hProcess, &code)) run.exit_code = code;
        CloseHandle(info.hProcess);
    }
    return run;
}

Result<void> start_program_detached(const std::filesystem::path& program,
                                    std::string_view parameters) {
    std::wstring file = program.wstring();
    std::wstring params = to_wide(parameters);
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOASYNC;  // the start is done when the call returns
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = params.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return make_error(os_error_text(static_cast<int>(GetLastError())));
    return {};
}

}  // namespace ombrel::platform
