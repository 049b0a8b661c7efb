// Windows: our own frameless window, on a thread of its own, around the WebView2 runtime.
//
// The whole window is client area (WM_NCCALCSIZE): the page draws the title bar, and the
// web view covers the window but for a thin band along the edges, which answers
// WM_NCHITTEST as the resize borders. A frame extended one pixel into the client area keeps
// the DWM shadow. Every operation runs on the window's thread (SendMessageW with the work);
// the runtime calls its handlers there too.
#include <windows.h>
#include <dwmapi.h>
#include <windowsx.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "ombrel/platform/environment.h"
#include "ombrel/platform/os_error.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/registry.h"
#include "ombrel/platform/webview.h"
#include "ombrel/platform/webview2_win.h"
#include "page_origin.h"
#include "win_text.h"

namespace ombrel::platform {
namespace {

using namespace webview2;

constexpr UINT kRunMessage = WM_APP + 1;
constexpr UINT kRestartMessage = WM_APP + 2;
constexpr UINT kRetryMessage = WM_APP + 3;
constexpr wchar_t kClassName[] = L"OmbrelWindow";
constexpr WORD kIconId = 32512;
// The band along the window's edges, in logical pixels, where the window is resized.
constexpr int kResizeBand = 5;
// How long the runtime may take to make its view.
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr IID kIUnknown{0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// One reference to a COM object.
template <class T>
class Com {
  public:
    Com() = default;
    Com(const Com& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Com& operator=(Com other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Com() { reset(); }

    // Takes over a reference that the caller holds.
    static Com adopt(T* p) {
        Com c;
        c.p_ = p;
        return c;
    }
    // Takes a reference of its own.
    static Com share(T* p) {
        if (p) p->AddRef();
        return adopt(p);
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    // The object's interface U, or none when it does not have it.
    template <class U>
    Com<U> as() const {
        Com<U> out;
        if (p_) p_->QueryInterface(U::kIid, reinterpret_cast<void**>(out.put()));
        return out;
    }

  private:
    T* p_ = nullptr;
};

// A text the runtime allocated, as UTF-8; freed here.
std::string take_text(LPWSTR text) {
    if (!text) return {};
    std::string out = from_wide(text);
    CoTaskMemFree(text);
    return out;
}

// A text for the runtime, which frees it.
LPWSTR give_text(std::wstring_view text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!out) return nullptr;
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = L'\0';
    return out;
}

// The address an event's arguments name.
template <class Args>
std::string address_in(Args* args) {
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    return take_text(uri);
}

// The reference counting and QueryInterface of an object with one interface I of ours.
template <class I>
class ComObject : public I {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, kIUnknown) || IsEqualIID(iid, I::kIid)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

  protected:
    virtual ~ComObject() = default;

  private:
    std::atomic<ULONG> refs_{1};
};

// A completion or event handler that calls a function.
template <class I, class... Args>
class Callback final : public ComObject<I> {
  public:
    explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

  private:
    std::function<HRESULT(Args...)> fn_;
};

template <class I, class... Args, class F>
Com<I> callback(F fn) {
    return Com<I>::adopt(new Callback<I, Args...>(std::function<HRESULT(Args...)>(std::move(fn))));
}

// The options an environment is made with: the runtime's defaults, and the oldest runtime
// this client works with.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
  public:
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return text(value, L""); }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return text(value, L""); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return text(value, to_wide(kMinimumRuntimeVersion));
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (!allow) return E_POINTER;
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

  private:
    static HRESULT text(LPWSTR* out, std::wstring_view value) {
        if (!out) return E_POINTER;
        *out = give_text(value);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
};

using Version = std::array<unsigned long, 4>;

// "a.b.c.d" with four decimal numbers; anything else is no version.
std::optional<Version> parse_version(std::string_view text) {
    Version v{};
    std::size_t part = 0;
    for (std::size_t at = 0; at <= text.size(); ++part) {
        std::size_t end = std::min(text.find('.', at), text.size());
        std::string_view piece = text.substr(at, end - at);
        if (part == 4 || piece.empty() || piece.size() > 9 ||
            !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        v[part] = std::stoul(std::string(piece));
        at = end + 1;
    }
    if (part != 4) return std::nullopt;
    return v;
}

// The registry keys under which Edge Update records a runtime, in the loader's order: per
// user, then per machine, whose 64-bit Windows keeps the 32-bit updater's entries under
// WOW6432Node.
struct RuntimeKey {
    RegRoot root;
    std::string prefix;
    std::string root_name;  // for the log
};

std::array<RuntimeKey, 3> runtime_keys() {
    return {{{RegRoot::CurrentUser, "Software\\", "HKCU"},
             {RegRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\", "HKLM"},
             {RegRoot::LocalMachine, "SOFTWARE\\", "HKLM"}}};
}

// The colour of "RRGGBB".
COLORREF parse_colour(std::string_view hex) {
    unsigned long value = 0;
    if (hex.size() == 6) value = std::strtoul(std::string(hex).c_str(), nullptr, 16);
    return RGB((value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

// The edge of the window under a point of it: the band along each edge resizes, the corners
// resize both ways; a maximised window has no edges.
LRESULT frame_hit(int x, int y, int width, int height, int band, bool maximized) {
    if (maximized) return HTCLIENT;
    const bool left = x < band, right = x >= width - band;
    const bool top = y < band, bottom = y >= height - band;
    if (top && left) return HTTOPLEFT;
    if (top && right) return HTTOPRIGHT;
    if (bottom && left) return HTBOTTOMLEFT;
    if (bottom && right) return HTBOTTOMRIGHT;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
    return HTCLIENT;
}

class WinWebView final : public WebView {
  public:
    explicit WinWebView(WebViewOptions options)
        : options_(std::move(options)),
          origin_(detail::origin_of(options_.url)),
          background_(parse_colour(options_.background)) {}

    ~WinWebView() override { close(); }

    // Starts the window's thread and waits until the runtime has made its view.
    Result<void> start(FoundRuntime runtime) {
        runtime_ = std::move(runtime);
        log(std::string("WebView2 runtime: ") +
            (runtime_.type == RuntimeType::FixedVersion ? "fixed version " : "installed ") +
            path_to_utf8(runtime_.library) + " (from " + runtime_.source + ")");
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        if (!started_.wait_for(lock, kStartLimit, [this] { return start_.has_value(); }))
            start_ = make_error("the WebView2 runtime did not start within " +
                                std::to_string(kStartLimit.count()) + " s");
        Result<void> outcome = *start_;
        lock.unlock();
        if (!outcome) close();
        return outcome;
    }

    bool running() override { return !closed_ && !gone_ && window_; }

    Result<void> show() override {
        return on_window([this] {
            ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
            if (controller_) controller_->put_IsVisible(TRUE);
            return true;
        });
    }
    Result<void> hide() override {
        return on_window([this] {
            ShowWindow(window_, SW_HIDE);
            // The runtime lowers its work for a view nobody sees.
            if (controller_) controller_->put_IsVisible(FALSE);
            return true;
        });
    }
    Result<void> minimize() override {
        return on_window([this] {
            ShowWindow(window_, SW_MINIMIZE);
            return true;
        });
    }
    Result<void> unminimize() override {
        return on_window([this] {
            if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
            return true;
        });
    }
    Result<void> focus() override {
        return on_window([this] { return SetForegroundWindow(window_) != 0; });
    }
    Result<void> toggle_maximize() override {
        return on_window([this] {
            ShowWindow(window_, IsZoomed(window_) ? SW_RESTORE : SW_MAXIMIZE);
            return true;
        });
    }
    Result<void> start_dragging() override {
        // What a press on a title bar does: the window follows the mouse until it is let go
        // (a maximised window is restored under the pointer first, as the system does it).
        return on_window([this] {
            POINT at{};
            GetCursorPos(&at);
            ReleaseCapture();
            return PostMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y)) != 0;
        });
    }
    Result<bool> visible() override {
        return query([this] { return IsWindowVisible(window_) != 0; });
    }
    Result<bool> minimized() override {
        return query([this] { return IsIconic(window_) != 0; });
    }
    Result<bool> focused() override {
        return query([this] { return GetForegroundWindow() == window_; });
    }

    void close() override {
        if (closed_.exchange(true)) return;
        if (window_) {
            std::function<void()> work = [this] {
                close_view();
                DestroyWindow(window_);
            };
            SendMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(&work));
        }
        if (thread_.joinable()) thread_.join();
    }

    std::uint32_t pid() override {
        std::uint32_t pid = 0;
        (void)on_window([&] {
            UINT32 id = 0;
            if (webview_ && SUCCEEDED(webview_->get_BrowserProcessId(&id))) pid = id;
            return true;
        });
        return pid;
    }

  private:
    // Runs f on the window's thread and waits for it; f says whether it succeeded, and a
    // failure is the system's last error.
    template <class F>
    Result<void> on_window(F f) {
        bool ok = false;
        DWORD error = 0;
        std::function<void()> work = [&] {
            ok = f();
            if (!ok) error = GetLastError();
        };
        if (closed_ || !window_ || !SendMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(&work)))
            return make_error("the window is closed");
        if (!ok) return make_error(os_error_text(static_cast<int>(error ? error : ERROR_INVALID_WINDOW_HANDLE)));
        return {};
    }
    template <class F>
    Result<bool> query(F f) {
        bool value = false;
        auto done = on_window([&] {
            value = f();
            return true;
        });
        if (!done) return std::move(done).take_error();
        return value;
    }

    void log(const std::string& line) {
        if (options_.log) options_.log(line);
    }

    void finish_start(Result<void> outcome) {
        std::lock_guard lock(mutex_);
        if (start_) return;
        start_ = std::move(outcome);
        started_.notify_all();
    }

    int scaled(int logical) const { return MulDiv(logical, static_cast<int>(dpi_), 96); }

    // The window's thread: the window, the view, the message loop.
    void run() {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // The window follows each monitor's scale itself; the web view with it.
        SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
        if (auto made = make_window(); !made) {
            finish_start(std::move(made));
        } else {
            start_view();
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        close_view();
        destroy_icons();
        CoUninitialize();
    }

    Result<void> make_window() {
        HINSTANCE module = GetModuleHandleW(nullptr);
        static std::once_flag registered;
        std::call_once(registered, [module] {
            WNDCLASSEXW cls{};
            cls.cbSize = sizeof cls;
            cls.style = CS_HREDRAW | CS_VREDRAW;
            cls.lpfnWndProc = &WinWebView::window_proc;
            cls.hInstance = module;
            cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            cls.lpszClassName = kClassName;
            RegisterClassExW(&cls);
        });
        // Hidden at first, on the primary screen, where it is then sized and centred.
        MONITORINFO screen{};
        screen.cbSize = sizeof screen;
        GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &screen);
        const RECT& work = screen.rcWork;
        std::wstring title = to_wide(options_.title);
        HWND window = CreateWindowExW(WS_EX_APPWINDOW, kClassName, title.c_str(), WS_OVERLAPPEDWINDOW,
                                      work.left, work.top, 1, 1, nullptr, nullptr, module, this);
        if (!window) return make_error(last_os_error_text());
        window_ = window;
        dpi_ = std::max<UINT>(GetDpiForWindow(window), 96);
        set_icons();
        // A screen smaller than the window gets a window of its size.
        const int width = std::min(scaled(options_.width), static_cast<int>(work.right - work.left));
        const int height = std::min(scaled(options_.height), static_cast<int>(work.bottom - work.top));
        const int x = work.left + std::max(0, static_cast<int>(work.right - work.left - width) / 2);
        const int y = work.top + std::max(0, static_cast<int>(work.bottom - work.top - height) / 2);
        // The frame change makes the system ask WM_NCCALCSIZE again: no caption, no border.
        SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        const MARGINS shadow{0, 0, 0, 1};
        DwmExtendFrameIntoClientArea(window, &shadow);
        return {};
    }

    // The program's icon 32512 on the window and its taskbar button, at this scale's sizes.
    // The window does not destroy icons it is given: they are this window's to destroy.
    void set_icons() {
        HINSTANCE module = GetModuleHandleW(nullptr);
        for (auto [which, cx, cy, held] : {std::tuple{ICON_BIG, SM_CXICON, SM_CYICON, &big_icon_},
                                           std::tuple{ICON_SMALL, SM_CXSMICON, SM_CYSMICON, &small_icon_}}) {
            auto icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(kIconId), IMAGE_ICON,
                                                     GetSystemMetricsForDpi(cx, dpi_),
                                                     GetSystemMetricsForDpi(cy, dpi_), LR_DEFAULTCOLOR));
            if (!icon) continue;
            SendMessageW(window_, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
            if (*held) DestroyIcon(*held);
            *held = icon;
        }
    }
    // Once the window is destroyed.
    void destroy_icons() {
        for (HICON* held : {&big_icon_, &small_icon_})
            if (*held) DestroyIcon(std::exchange(*held, nullptr));
    }

    // Asks the runtime for an environment, then a view in the window; both answer later on
    // this thread.
    void start_view() {
        HMODULE library =
            LoadLibraryExW(runtime_.library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!library) return view_failed("cannot load the WebView2 runtime: " + last_os_error_text());
        create_ = reinterpret_cast<CreateWebViewEnvironmentWithOptionsInternal>(
            reinterpret_cast<void*>(GetProcAddress(library, kCreateEnvironmentExport)));
        if (!create_) return view_failed("the WebView2 runtime has no environment export");
        std::error_code ec;
        std::filesystem::create_directories(options_.data_dir, ec);
        create_environment(++generation_, 1);
    }

    // One request for an environment; the first that fails is made once more, as the
    // loader does.
    void create_environment(unsigned generation, int attempt) {
        auto options = Com<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions);
        auto done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                             ICoreWebView2Environment*>([this, generation, attempt](HRESULT hr, ICoreWebView2Environment* env) {
            if (generation != generation_) return S_OK;
            // What the runtime hands over is asked for the interface, not taken to be it.
            auto environment = Com<ICoreWebView2Environment>::share(env).as<ICoreWebView2Environment>();
            if (FAILED(hr) || !environment) {
                environment_failed(generation, attempt, FAILED(hr) || !env ? hr : E_NOINTERFACE);
                return S_OK;
            }
            environment_ = std::move(environment);
            auto made = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                 ICoreWebView2Controller*>([this, generation](HRESULT hr, ICoreWebView2Controller* c) {
                if (generation != generation_) return S_OK;
                if (FAILED(hr) || !c) return view_failed("the WebView2 view failed", hr), S_OK;
                view_made(Com<ICoreWebView2Controller>::share(c));
                return S_OK;
            });
            if (HRESULT asked = environment_->CreateCoreWebView2Controller(window_, made.get()); FAILED(asked))
                view_failed("the WebView2 view failed", asked);
            return S_OK;
        });
        HRESULT hr = create_(true, static_cast<int>(runtime_.type), options_.data_dir.c_str(),
                             options.get(), done.get());
        if (FAILED(hr)) environment_failed(generation, attempt, hr);
    }

    void environment_failed(unsigned generation, int attempt, HRESULT hr) {
        if (attempt > 1) return view_failed("the WebView2 environment failed", hr);
        log(failure_text("the WebView2 environment failed", hr) + "; asking once more");
        // Out of the runtime's own call: the request is made from the message loop.
        PostMessageW(window_, kRetryMessage, generation, 0);
    }

    static std::string failure_text(const std::string& what, HRESULT hr) {
        if (hr == S_OK) return what;
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
        return what + ": " + os_error_text(static_cast<int>(hr)) + " (" + code + ")";
    }

    void view_failed(const std::string& what, HRESULT hr = S_OK) {
        std::string text = failure_text(what, hr);
        close_view();
        bool starting;
        {
            std::lock_guard lock(mutex_);
            starting = !start_.has_value();
        }
        if (starting) return finish_start(make_error(text));
        // A view that was running could not be made again: the owner learns it is gone, and
        // its empty window no longer counts as running.
        gone_ = true;
        log(text);
        if (options_.on_gone) options_.on_gone();
    }

    void view_made(Com<ICoreWebView2Controller> controller) {
        controller_ = std::move(controller);
        if (auto c2 = controller_.as<ICoreWebView2Controller2>())
            c2->put_DefaultBackgroundColor({255, GetRValue(background_), GetGValue(background_), GetBValue(background_)});
        controller_->get_CoreWebView2(webview_.put());
        if (!webview_) return view_failed("the WebView2 view has no page");
        switch_off_browser_surfaces();

        EventRegistrationToken token{};
        webview_->add_NavigationStarting(
            callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
                [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                    std::string address = address_in(args);
                    if (detail::same_origin(address, origin_)) return S_OK;
                    args->put_Cancel(TRUE);
                    if (options_.on_leave_page) options_.on_leave_page(address);
                    return S_OK;
                })
                .get(),
            &token);
        webview_->add_NewWindowRequested(
            callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
                [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                    std::string address = address_in(args);
                    // Handled without a new view: no window opens.
                    args->put_Handled(TRUE);
                    if (options_.on_leave_page) options_.on_leave_page(address);
                    return S_OK;
                })
                .get(),
            &token);
        webview_->add_ProcessFailed(
            callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
                [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                    auto kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
                    args->get_ProcessFailedKind(&kind);
                    // The runtime brings its other helpers back itself; without the browser
                    // or the page's renderer the view is made anew, out of this handler.
                    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ||
                        kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                        kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
                        PostMessageW(window_, kRestartMessage, static_cast<WPARAM>(kind), 0);
                    return S_OK;
                })
                .get(),
            &token);

        layout();
        controller_->put_IsVisible(IsWindowVisible(window_) ? TRUE : FALSE);
        std::wstring url = to_wide(options_.url);
        if (HRESULT hr = webview_->Navigate(url.c_str()); FAILED(hr)) return view_failed("the WebView2 view did not open the page", hr);
        finish_start({});
    }

    // The page is the whole program: none of the browser's own menus, tools, bars, keys or
    // gestures.
    void switch_off_browser_surfaces() {
        Com<ICoreWebView2Settings> settings;
        webview_->get_Settings(settings.put());
        if (!settings) return;
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        // Reload, print, find, zoom, the developer tools' keys, back and forward.
        if (auto s3 = settings.as<ICoreWebView2Settings3>()) s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        if (auto s5 = settings.as<ICoreWebView2Settings5>()) s5->put_IsPinchZoomEnabled(FALSE);
        if (auto s6 = settings.as<ICoreWebView2Settings6>()) s6->put_IsSwipeNavigationEnabled(FALSE);
    }

    void close_view() {
        ++generation_;  // answers still on their way are dropped
        if (controller_) controller_->Close();
        webview_.reset();
        controller_.reset();
        environment_.reset();
    }

    // The view covers the window but for the resize band; a maximised window has none.
    void layout() {
        if (!controller_ || IsIconic(window_)) return;
        RECT area{};
        GetClientRect(window_, &area);
        if (!IsZoomed(window_)) InflateRect(&area, -scaled(kResizeBand), -scaled(kResizeBand));
        controller_->put_Bounds(area);
    }

    void changed() {
        if (options_.on_changed) options_.on_changed();
    }

    static LRESULT CALLBACK window_proc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WinWebView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self) return DefWindowProcW(window, msg, wp, lp);
        return self->handle(window, msg, wp, lp);
    }

    LRESULT handle(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
        switch (msg) {
            case kRunMessage:
                (*reinterpret_cast<std::function<void()>*>(lp))();
                return 1;
            case kRetryMessage:
                if (static_cast<unsigned>(wp) == generation_) create_environment(generation_, 2);
                return 0;
            case kRestartMessage:
                log("the web view's browser process ended (kind " + std::to_string(wp) + "); starting it again");
                close_view();
                start_view();
                return 0;
            case WM_NCCALCSIZE:
                if (wp) {
                    // All of the window is client area. A maximised window reaches past the
                    // screen by its frame's width: that much is kept out of sight.
                    if (IsZoomed(window)) {
                        auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lp);
                        const int fx = GetSystemMetricsForDpi(SM_CXSIZEFRAME, dpi_) +
                                       GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi_);
                        const int fy = GetSystemMetricsForDpi(SM_CYSIZEFRAME, dpi_) +
                                       GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi_);
                        InflateRect(&params->rgrc[0], -fx, -fy);
                    }
                    return 0;
                }
                break;
            case WM_NCHITTEST: {
                RECT frame{};
                GetWindowRect(window, &frame);
                return frame_hit(GET_X_LPARAM(lp) - frame.left, GET_Y_LPARAM(lp) - frame.top,
                                 frame.right - frame.left, frame.bottom - frame.top, scaled(kResizeBand),
                                 IsZoomed(window) != 0);
            }
            case WM_NCACTIVATE:
                // Nothing of a caption to paint: keep the system from drawing one.
                return DefWindowProcW(window, msg, wp, -1);
            case WM_GETMINMAXINFO: {
                auto* info = reinterpret_cast<MINMAXINFO*>(lp);
                info->ptMinTrackSize = POINT{scaled(options_.min_width), scaled(options_.min_height)};
                return 0;
            }
            case WM_DPICHANGED: {
                dpi_ = HIWORD(wp);
                const auto* suggested = reinterpret_cast<const RECT*>(lp);
                SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                             suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
                set_icons();
                layout();
                return 0;
            }
            case WM_ERASEBKGND: {
                // The page's own colour until it paints: no white flash.
                RECT area{};
                GetClientRect(window, &area);
                HBRUSH brush = CreateSolidBrush(background_);
                FillRect(reinterpret_cast<HDC>(wp), &area, brush);
                DeleteObject(brush);
                return 1;
            }
            case WM_SIZE:
                layout();
                changed();
                break;
            case WM_SHOWWINDOW:
                changed();
                break;
            case WM_MOVE:
                if (controller_) controller_->NotifyParentWindowPositionChanged();
                break;
            case WM_SETFOCUS:
                if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
                return 0;
            case WM_CLOSE:
                // The owner decides: the window stays until close().
                if (options_.on_close_requested) options_.on_close_requested();
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
        }
        return DefWindowProcW(window, msg, wp, lp);
    }

    WebViewOptions options_;
    const std::string origin_;
    const COLORREF background_;
    FoundRuntime runtime_;
    CreateWebViewEnvironmentWithOptionsInternal create_ = nullptr;
    std::thread thread_;
    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> closed_{false};
    std::atomic<bool> gone_{false};  // its view could not be made again
    UINT dpi_ = 96;  // the window's thread only, as everything below
    HICON big_icon_ = nullptr, small_icon_ = nullptr;
    unsigned generation_ = 0;
    Com<ICoreWebView2Environment> environment_;
    Com<ICoreWebView2Controller> controller_;
    Com<ICoreWebView2> webview_;

    std::mutex mutex_;
    std::condition_variable started_;
    std::optional<Result<void>> start_;
};

}  // namespace

namespace webview2 {

std::optional<FoundRuntime> find_runtime_library(const RuntimeLookup& lookup) {
    const std::filesystem::path library = path_from_utf8(kRuntimeLibrary);
    auto library_in = [&](const std::filesystem::path& folder, RuntimeType type,
                          std::string source) -> std::optional<FoundRuntime> {
        if (lookup.is_file(folder / library))
            return FoundRuntime{folder / library, type, std::move(source)};
        return std::nullopt;
    };
    const Version minimum = *parse_version(kMinimumRuntimeVersion);
    auto usable = [&](std::string_view version_text) {
        auto version = parse_version(version_text);
        return version && *version >= minimum;  // "0.0.0.0", an uninstalled runtime, is older too
    };

    if (lookup.folder_variable && !lookup.folder_variable->empty()) {
        // The program's own folder, not the working directory, which whoever starts the
        // program chooses.
        const std::filesystem::path folder =
            lookup.program_dir / path_from_utf8(*lookup.folder_variable);
        if (auto found = library_in(folder, RuntimeType::FixedVersion, kRuntimeFolderVariable))
            return found;
    }
    for (const RuntimeKey& key : runtime_keys()) {
        const std::string state = key.prefix + kRuntimeClientStateKey;
        auto folder_text = lookup.read(key.root, state, "EBWebView");
        if (!folder_text) continue;
        std::filesystem::path folder = path_from_utf8(*folder_text);
        if (!usable(path_to_utf8(folder.filename()))) continue;
        if (auto found = library_in(folder, RuntimeType::Installed,
                                    key.root_name + "\\" + state + " EBWebView"))
            return found;
    }
    for (const RuntimeKey& key : runtime_keys()) {
        const std::string client = key.prefix + kRuntimeClientKey;
        auto version_text = lookup.read(key.root, client, "pv");
        auto location = lookup.read(key.root, client, "location");
        if (!version_text || !location || location->empty() || !usable(*version_text)) continue;
        if (auto found =
                library_in(path_from_utf8(*location) / path_from_utf8(*version_text),
                           RuntimeType::Installed, key.root_name + "\\" + client + " location, pv"))
            return found;
    }
    return std::nullopt;
}

}  // namespace webview2

namespace {

std::optional<FoundRuntime> find_system_runtime() {
    RuntimeLookup lookup;
    lookup.folder_variable = environment_utf8(kRuntimeFolderVariable);
    lookup.program_dir = program_dir();
    lookup.read = [](RegRoot root, const std::string& path, const std::string& name) -> std::optional<std::string> {
        auto key = RegKey::open(root, path);
        if (!key) return std::nullopt;
        return key->get_text(name);
    };
    lookup.is_file = [](const std::filesystem::path& path) {
        std::error_code ec;
        return std::filesystem::is_regular_file(path, ec);
    };
    return find_runtime_library(lookup);
}

const char kNoRuntime[] = "the Microsoft Edge WebView2 Runtime is not installed";

}  // namespace

Result<std::filesystem::path> WebView::find_runtime() {
    if (auto runtime = find_system_runtime()) return runtime->library;
    return make_error(kNoRuntime);
}

Result<std::unique_ptr<WebView>> WebView::open(const WebViewOptions& options) {
    auto runtime = find_system_runtime();
    if (!runtime) return make_error(kNoRuntime);
    auto view = std::make_unique<WinWebView>(options);
    if (auto started = view->start(std::move(*runtime)); !started)
        return std::move(started).take_error();
    return std::unique_ptr<WebView>(std::move(view));
}

}  // namespace ombrel::platform
