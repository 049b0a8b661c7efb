#include "ombrel/platform/thread.h"

#include <windows.h>

#include "ombrel/platform/os_error.h"

namespace ombrel::platform {
namespace {

DWORD WINAPI run_function(LPVOID fn) {
    (*static_cast<const std::function<void()>*>(fn))();
    return 0;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    // The size reserves the stack; its pages are committed as they are touched.
    HANDLE thread = CreateThread(nullptr, stack_bytes, run_function,
                                 const_cast<std::function<void()>*>(&fn),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return make_error(last_os_error_text());
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return {};
}

}  // namespace ombrel::platform
