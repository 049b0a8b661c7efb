// Child processes: CreateProcessW with a handle list, without a console window, inside one
// kill-on-close job object that this process never closes, so the system ends every child
// when this process ends, however it ends.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <mutex>

#include "ombrel/platform/os_error.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/process.h"
#include "win_text.h"

namespace ombrel::platform {
namespace {

Error win_error(DWORD code) {
    return make_error(os_error_text(static_cast<int>(code)));
}
Error last_win_error() {
    return win_error(GetLastError());
}

void close_handle(HANDLE& h) {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
}

// The job every child joins; made once, held until the process ends.
Result<HANDLE> children_job() {
    static std::mutex mutex;
    static HANDLE job = nullptr;
    std::lock_guard lock(mutex);
    if (job) return job;
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (!j) return last_win_error();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
        Error e = last_win_error();
        CloseHandle(j);
        return e;
    }
    job = j;
    return job;
}

bool same_env_name(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// This process's environment with the additions, as a CreateProcessW block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::pair<std::wstring, std::wstring>> wide;
    for (const auto& [n, v] : added) wide.emplace_back(to_wide(n), to_wide(v));
    std::wstring block;
    wchar_t* env = GetEnvironmentStringsW();
    for (const wchar_t* p = env; p && *p; p += wcslen(p) + 1) {
        std::wstring_view entry(p);
        // Entries such as "=C:=C:\dir" start with '='; their name runs to the second '='.
        std::size_t eq = entry.find(L'=', 1);
        std::wstring_view name = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [n, v] : wide) replaced = replaced || same_env_name(n, name);
        if (!replaced) block.append(entry).push_back(L'\0');
    }
    if (env) FreeEnvironmentStringsW(env);
    for (const auto& [n, v] : wide) block.append(n + L"=" + v).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

struct AppendFile::Impl {
    HANDLE handle = nullptr;
    ~Impl() { close_handle(handle); }
};

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    impl->handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl->handle == INVALID_HANDLE_VALUE) {
        impl->handle = nullptr;
        return last_win_error();
    }
    return AppendFile(std::move(impl));
}

Result<AppendFile> AppendFile::duplicate() const {
    auto impl = std::make_unique<Impl>();
    if (!DuplicateHandle(GetCurrentProcess(), impl_->handle, GetCurrentProcess(), &impl->handle, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
        impl->handle = nullptr;
        return last_win_error();
    }
    return AppendFile(std::move(impl));
}

AppendFile::AppendFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

struct ProcessPipe::Impl {
    HANDLE handle = nullptr;
    ~Impl() { close_handle(handle); }
};

ProcessPipe::ProcessPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProcessPipe::ProcessPipe(ProcessPipe&&) noexcept = default;
ProcessPipe& ProcessPipe::operator=(ProcessPipe&&) noexcept = default;
ProcessPipe::~ProcessPipe() = default;

Result<std::size_t> ProcessPipe::read_some(std::span<char> buffer) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (ReadFile(impl_->handle, buffer.data(), want, &n, nullptr)) return std::size_t{n};
    DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    return win_error(err);
}

Result<void> ProcessPipe::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(impl_->handle, bytes.data(), chunk, &n, nullptr)) return last_win_error();
        if (n == 0) return win_error(ERROR_WRITE_FAULT);
        bytes.remove_prefix(n);
    }
    return {};
}

void ProcessPipe::close() {
    close_handle(impl_->handle);
}

struct Process::Impl {
    HANDLE process = nullptr;
    DWORD pid = 0;
    ~Impl() { close_handle(process); }
};

Result<Process> Process::spawn(const ProcessOptions& options) {
    if (options.control_pipes) return make_error(os_error_text(ERROR_NOT_SUPPORTED));
    auto job = children_job();
    if (!job) return std::move(job).take_error();

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_ends[3] = {nullptr, nullptr, nullptr};
    HANDLE parent_ends[3] = {nullptr, nullptr, nullptr};
    auto cleanup = [&] {
        for (int i = 0; i < 3; ++i) {
            close_handle(child_ends[i]);
            close_handle(parent_ends[i]);
        }
    };
    const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        if (modes[i] == StdioMode::null) {
            child_ends[i] = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                        0, nullptr);
            ok = child_ends[i] != INVALID_HANDLE_VALUE;
            if (!ok) child_ends[i] = nullptr;
        } else if (modes[i] == StdioMode::file) {
            const AppendFile* file = i == 1 ? options.stdout_file : options.stderr_file;
            if (!file || i == 0) {
                cleanup();
                return win_error(ERROR_INVALID_PARAMETER);
            }
            ok = DuplicateHandle(GetCurrentProcess(), file->impl().handle, GetCurrentProcess(),
                                 &child_ends[i], 0, TRUE, DUPLICATE_SAME_ACCESS);
        } else {
            HANDLE read_end = nullptr, write_end = nullptr;
            ok = CreatePipe(&read_end, &write_end, &inherit, 0);
            if (ok) {
                child_ends[i] = i == 0 ? read_end : write_end;
                parent_ends[i] = i == 0 ? write_end : read_end;
                ok = SetHandleInformation(parent_ends[i], HANDLE_FLAG_INHERIT, 0);
            }
        }
        if (!ok) {
            Error e = last_win_error();
            cleanup();
            return e;
        }
    }

    // Only these three handles reach the child, whatever else is inheritable right now.
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_buf(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buf.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        Error e = last_win_error();
        cleanup();
        return e;
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, child_ends,
                                   sizeof child_ends, nullptr, nullptr)) {
        Error e = last_win_error();
        DeleteProcThreadAttributeList(list);
        cleanup();
        return e;
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_ends[0];
    si.StartupInfo.hStdOutput = child_ends[1];
    si.StartupInfo.hStdError = child_ends[2];
    si.lpAttributeList = list;

    std::string line = quote_command_line_arg(path_to_utf8(options.program));
    for (const auto& a : options.args) line += " " + quote_command_line_arg(a);
    std::wstring command_line = to_wide(line);
    std::wstring env;
    if (!options.env.empty()) env = environment_block(options.env);
    std::wstring cwd = options.working_dir ? options.working_dir->wstring() : std::wstring();

    PROCESS_INFORMATION pi{};
    // Suspended until it sits in the job, so that not even its first instructions run
    // outside it.
    BOOL created =
        CreateProcessW(options.program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW |
                           CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                       env.empty() ? nullptr : env.data(), cwd.empty() ? nullptr : cwd.c_str(),
                       &si.StartupInfo, &pi);
    Error create_error = created ? Error{} : last_win_error();
    DeleteProcThreadAttributeList(list);
    for (int i = 0; i < 3; ++i) close_handle(child_ends[i]);
    if (!created) {
        cleanup();
        return create_error;
    }
    // A child that cannot be put in the job, or that stays suspended, never runs: it is
    // ended, and the start fails with the system's error.
    auto abandon = [&](Error e) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        cleanup();
        return e;
    };
    if (!AssignProcessToJobObject(*job, pi.hProcess)) return abandon(last_win_error());
    if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) return abandon(last_win_error());
    CloseHandle(pi.hThread);

    auto impl = std::make_unique<Impl>();
    impl->process = pi.hProcess;
    impl->pid = pi.dwProcessId;
    Pipes pipes;
    std::optional<ProcessPipe>* slots[3] = {&pipes.in, &pipes.out, &pipes.err};
    for (int i = 0; i < 3; ++i) {
        if (!parent_ends[i]) continue;
        auto p = std::make_unique<ProcessPipe::Impl>();
        p->handle = std::exchange(parent_ends[i], nullptr);
        slots[i]->emplace(std::move(p));
    }
    return Process(std::move(impl), std::move(pipes));
}

Process::Process(std::unique_ptr<Impl> impl, Pipes pipes)
    : impl_(std::move(impl)), pipes_(std::move(pipes)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

std::uint32_t Process::pid() const {
    return impl_->pid;
}

Result<std::optional<std::uint32_t>> Process::wait_for(std::chrono::milliseconds limit) {
    // INFINITE is 0xFFFFFFFF; longer limits are cut just below it.
    auto ms = std::clamp<long long>(limit.count(), 0, 0xFFFFFFFELL);
    DWORD r = WaitForSingleObject(impl_->process, static_cast<DWORD>(ms));
    if (r == WAIT_TIMEOUT) return std::optional<std::uint32_t>();
    if (r != WAIT_OBJECT_0) return last_win_error();
    DWORD code = 0;
    if (!GetExitCodeProcess(impl_->process, &code)) return last_win_error();
    return std::optional<std::uint32_t>(code);
}

Result<void> Process::kill() {
    if (TerminateProcess(impl_->process, 1)) return {};
    DWORD err = GetLastError();
    // Terminating a process that has already exited is refused; that is no failure here.
    if (WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0) return {};
    return win_error(err);
}

std::filesystem::path find_program_on_path(std::string_view name) {
    std::wstring wide = to_wide(name);
    wchar_t found[MAX_PATH];
    DWORD n = SearchPathW(nullptr, wide.c_str(), L".exe", MAX_PATH, found, nullptr);
    if (n == 0 || n >= MAX_PATH) return {};
    return std::filesystem::path(std::wstring(found, n));
}

}  // namespace ombrel::platform
