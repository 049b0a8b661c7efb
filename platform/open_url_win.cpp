// ShellExecuteExW runs on a thread of its own, never on the caller's (the page's host calls
// run on the main thread): the shell may wait for the handler it starts, up to half a minute
// for one that takes its address over DDE. The opens queued or running at once are bounded.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "ombrel/platform/open_url.h"
#include "ombrel/platform/os_error.h"
#include "open_url_queue.h"
#include "win_text.h"

namespace ombrel::platform {
namespace {

[[noreturn]] void open_loop(detail::OpenQueue<std::wstring>& queue) {
    // The shell may hand the address to a handler through COM, which it expects set up on
    // the calling thread, single-threaded and without the old DDE-based OLE.
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    for (;;) {
        for (const auto& url : queue.take(0, std::nullopt)) {
            SHELLEXECUTEINFOW open{};
            open.cbSize = sizeof open;
            // The shell may finish a DDE handover through the calling thread's messages once
            // it has returned, and this thread reads none: NOASYNC makes it finish first. No
            // dialog either: nobody here asked for one, and the failure is logged.
            open.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
            open.lpVerb = L"open";
            open.lpFile = url.c_str();
            open.nShow = SW_SHOWNORMAL;
            if (!ShellExecuteExW(&open)) detail::log_failed_open(last_os_error_text());
        }
    }
}

}  // namespace

Result<void> open_url(std::string_view url) {
    static auto& queue = detail::OpenQueue<std::wstring>::start(open_loop);
    if (!queue.submit(to_wide(url))) return make_error(os_error_text(ERROR_BUSY));
    return {};
}

}  // namespace ombrel::platform
