// Windows: Microsoft Edge in app mode, found through its registered application path, and
// driven over Win32 on its top-level window (the window belongs to the process we started).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <mutex>
#include <thread>

#include "ombrel/platform/browser.h"
#include "ombrel/platform/os_error.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/process.h"
#include "ombrel/platform/registry.h"
#include "win_text.h"

namespace ombrel::platform {
namespace {

// Registry subkey whose default value is the browser's registered executable path; it is read
// under both roots.
constexpr std::string_view kAppPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

// Input and result of one EnumWindows pass: the process to match and the first window that fits.
struct Search {
    DWORD pid;
    HWND found = nullptr;
};

BOOL CALLBACK find_top_window(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    // Returning TRUE keeps the enumeration going; windows of other processes and owned windows are
    // passed over.
    if (pid != search->pid || GetWindow(hwnd, GW_OWNER) != nullptr) return TRUE;
    wchar_t cls[64] = {};
    GetClassNameW(hwnd, cls, 64);
    // Only a visible top-level window of the browser's window class is taken, and returning FALSE
    // ends the enumeration at it.
    if (std::wstring_view(cls) != L"Chrome_WidgetWin_1" || !IsWindowVisible(hwnd)) return TRUE;
    search->found = hwnd;
    return FALSE;
}

class EdgeBrowser : public Browser {
  public:
    EdgeBrowser(Process process, std::function<void()> on_gone)
        : process_(std::move(process)), on_gone_(std::move(on_gone)) {
        // The browser ends, or its window goes while the process stays behind (a browser
        // that keeps running in the background): either way the window was closed.
        watcher_ = std::thread([this] {
            for (;;) {
                auto exited = process_.wait_for(std::chrono::milliseconds(500));
                // The loop ends when the wait fails, when the process exits or once close has
                // begun; each pass takes up to 500 ms.
                if (!exited || *exited || closing_) break;
                HWND w = window_.load();
                // A window that was seen and is now destroyed while the process lives counts as
                // closed, so the process is killed.
                if (w && !IsWindow(w)) {
                    (void)process_.kill();
                    (void)process_.wait_for(std::chrono::seconds(3));
                    break;
                }
            }
            // on_gone reports only closes the application did not ask for; close sets closing_
            // first to silence it.
            if (!closing_ && on_gone_) on_gone_();
        });
    }
    ~EdgeBrowser() override {
        close();
        // close sets closing_ before it waits, so the watcher leaves its loop within one poll and
        // can be joined.
        if (watcher_.joinable()) watcher_.join();
    }

    bool running() override {
        auto exited = process_.try_wait();
        // A failed try_wait counts as not running, just like an exit.
        return exited && !*exited;
    }
    // ShowWindow returns the previous visibility rather than success, so these actions succeed
    // whenever the window was found.
    Result<void> show() override { return act([](HWND w) { ShowWindow(w, SW_SHOW); return true; }); }
    Result<void> hide() override { return act([](HWND w) { ShowWindow(w, SW_HIDE); return true; }); }
    Result<void> minimize() override { return act([](HWND w) { ShowWindow(w, SW_MINIMIZE); return true; }); }
    Result<void> unminimize() override {
        return act([](HWND w) {
            if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
            return true;
        });
    }
    Result<void> focus() override {
        return act([](HWND w) { return SetForegroundWindow(w) != 0; });
    }
    Result<void> toggle_maximize() override {
        return act([](HWND w) {
            ShowWindow(w, IsZoomed(w) ? SW_RESTORE : SW_MAXIMIZE);
            return true;
        });
    }
    Result<void> start_dragging() override {
        // What a press on a title bar does: the window follows the mouse until it is let go.
        return act([](HWND w) {
            ReleaseCapture();
            // Releasing the mouse capture first lets the posted caption press start the system's
            // move loop.
            return PostMessageW(w, WM_NCLBUTTONDOWN, HTCAPTION, 0) != 0;
        });
    }
    Result<bool> visible() override { return query([](HWND w) { return IsWindowVisible(w) != 0; }); }
    Result<bool> minimized() override { return query([](HWND w) { return IsIconic(w) != 0; }); }
    Result<bool> focused() override { return query([](HWND w) { return GetForegroundWindow() == w; }); }
    void close() override {
        closing_ = true;
        if (!running()) return;
        if (HWND w = window_.load()) PostMessageW(w, WM_CLOSE, 0, 0);
        // If the window ignores WM_CLOSE for 3 s, its process is killed and gets another 3 s to
        // end.
        if (auto ended = process_.wait_for(std::chrono::seconds(3)); !ended || !*ended) {
            (void)process_.kill();
            (void)process_.wait_for(std::chrono::seconds(3));
        }
    }
    std::uint32_t pid() override { return process_.pid(); }

  private:
    // The browser's window, waiting up to 10 s for it to appear after the start; hidden
    // windows are found again by the handle kept from before.
    Result<HWND> window() {
        // A kept handle is reused while it is valid, because enumeration skips hidden windows and
        // would not find a hidden one again.
        if (HWND w = window_.load(); w && IsWindow(w)) return w;
        // 200 tries 50 ms apart make the 10 s, and the search stops early once the process has
        // ended.
        for (int i = 0; i < 200 && running(); ++i) {
            Search search{process_.pid()};
            EnumWindows(find_top_window, reinterpret_cast<LPARAM>(&search));
            if (search.found) {
                window_ = search.found;
                return search.found;
            }
            Sleep(50);
        }
        return make_error("the browser shows no window");
    }
    template <class F>
    Result<void> act(F f) {
        auto w = window();
        if (!w) return std::move(w).take_error();
        // A false result from f counts as an OS failure and is reported with the last OS error
        // text.
        if (!f(*w)) return make_error(last_os_error_text());
        return {};
    }
    template <class F>
    Result<bool> query(F f) {
        auto w = window();
        if (!w) return std::move(w).take_error();
        return f(*w);
    }

    Process process_;
    std::function<void()> on_gone_;
    // Shared with the watcher thread, which reads it to notice that the window was destroyed.
    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> closing_{false};
    std::thread watcher_;
};

std::optional<std::filesystem::path> registered_edge(RegRoot root) {
    auto key = RegKey::open(root, kAppPath);
    if (!key) return std::nullopt;
    auto path = key->get_text("");
    if (!path || path->empty()) return std::nullopt;
    std::string text = *path;
    // The registered path may be quoted, so one pair of surrounding quotes is removed.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return path_from_utf8(text);
}

}  // namespace

Result<std::filesystem::path> Browser::find_program() {
    // The current user's registration is preferred over the machine-wide one.
    for (RegRoot root : {RegRoot::CurrentUser, RegRoot::LocalMachine})
        if (auto path = registered_edge(root)) return *path;
    return make_error("Microsoft Edge is not installed");
}

Result<std::unique_ptr<Browser>> Browser::launch(const BrowserOptions& options) {
    auto program = find_program();
    if (!program) return std::move(program).take_error();
    std::error_code ec;
    // Errors from creating the profile directory are held in ec and do not stop the launch.
    std::filesystem::create_directories(options.profile_dir, ec);

    // Centred on the primary screen's work area, in the system's scaled pixels.
    UINT dpi = GetDpiForSystem();
    // Sizes are given for 96 dpi and scaled by the system dpi, so 800 at 144 dpi becomes 1200.
    int width = MulDiv(options.width, static_cast<int>(dpi), 96);
    int height = MulDiv(options.height, static_cast<int>(dpi), 96);
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // A work area 1920 wide and a width of 1200 give x = left + 360, and a window wider than the
    // area starts at its left edge.
    int x = work.left + std::max(0, static_cast<int>(work.right - work.left - width) / 2);
    int y = work.top + std::max(0, static_cast<int>(work.bottom - work.top - height) / 2);

    ProcessOptions spawn;
    spawn.program = *program;
    spawn.args = {
        "--app=" + options.url,
        "--user-data-dir=" + path_to_utf8(options.profile_dir),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-sync",
        "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height),
        "--window-position=" + std::to_string(x) + "," + std::to_string(y),
        "--default-background-color=ff" + options.background,
    };
    auto process = Process::spawn(spawn);
    if (!process) return std::move(process).take_error();
    return std::unique_ptr<Browser>(new EdgeBrowser(std::move(*process), options.on_gone));
}

}  // namespace ombrel::platform
