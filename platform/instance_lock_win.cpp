#include <windows.h>

#include "ombrel/platform/instance_lock.h"
#include "ombrel/platform/os_error.h"
#include "win_text.h"

namespace ombrel::platform {

struct InstanceLock::Impl {
    HANDLE mutex = nullptr;
    ~Impl() {
        if (mutex) CloseHandle(mutex);
    }
};

Result<std::optional<InstanceLock>> InstanceLock::try_claim(std::string_view name) {
    auto impl = std::make_unique<Impl>();
    std::wstring wide = L"Local\\" + to_wide(name);
    impl->mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
    if (!impl->mutex) return make_error(last_os_error_text());
    if (GetLastError() == ERROR_ALREADY_EXISTS) return std::optional<InstanceLock>();
    return std::optional<InstanceLock>(InstanceLock(std::move(impl)));
}

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::string instance_pipe_name(std::string_view name) {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return "\\\\.\\pipe\\" + std::string(name) + "-" + std::to_string(session);
}

void hand_foreground_to(std::uint32_t pid) {
    AllowSetForegroundWindow(static_cast<DWORD>(pid));
}

}  // namespace ombrel::platform
