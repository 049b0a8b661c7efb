// The Windows tray: one hidden window on a thread of the tray's own, which owns the icon and
// the menu; every change runs on that thread (SendMessageW with the work to do).
#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ombrel/platform/os_error.h"
#include "ombrel/platform/tray.h"
#include "win_text.h"

namespace ombrel::platform {
namespace {

// This is the callback message the shell sends for icon events. Its lParam carries the mouse
// message in the low word and the icon id in the high word, which is the shape click_icon copies.
constexpr UINT kIconMessage = WM_APP + 1;
// The lParam points at a std::function<bool()>. window_proc runs it on the tray thread and returns
// 1 when it succeeds, and on_tray turns that into a Result.
constexpr UINT kTrayRunMessage = WM_APP + 2;
// This is the only icon the window adds. base() puts it into every NOTIFYICONDATAW, so add, modify
// and delete all address the same icon.
constexpr UINT kTrayIconId = 1;
constexpr wchar_t kTrayClassName[] = L"OmbrelTrayWindow";

// Converts the text to UTF-16 and cuts it to fit the fixed array, always keeping a terminator. For
// example, a 128-element array keeps at most 127 characters.
template <std::size_t N>
void copy_text(wchar_t (&target)[N], std::string_view text) {
    std::wstring wide = to_wide(text);
    wcsncpy(target, wide.c_str(), N - 1);
    target[N - 1] = L'\0';
}

// Builds a 32-bit DIB with alpha and pairs it with a monochrome mask. The icon made from them
// keeps its own copies, so both bitmaps are deleted before returning.
HICON icon_from_rgba(const RgbaImage& image) {
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = static_cast<LONG>(image.width);
    // A negative height makes the rows run from top to bottom, matching the order of image.rgba.
    header.bV5Height = -static_cast<LONG>(image.height);
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC dc = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, dc);
    if (!color) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    // The DIB stores each pixel as BGRA, so red and blue swap places. For example, DIB byte 0
    // (blue) takes rgba[2], and alpha stays at offset 3.
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        out[i] = image.rgba[i + 2];
        out[i + 1] = image.rgba[i + 1];
        out[i + 2] = image.rgba[i];
        out[i + 3] = image.rgba[i + 3];
    }
    HBITMAP mask = CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(color);
    if (mask) DeleteObject(mask);
    return icon;
}

// Owns a thread that creates the hidden window, the icon and the menu, then pumps messages. Public
// methods first update record_ under mutex_, then run the shell call on that thread through
// on_tray, which blocks until the call is done.
class WinTray : public Tray {
  public:
    explicit WinTray(TrayOptions options) : options_(std::move(options)) {
        record_.tooltip = options_.tooltip;
        record_.menu = options_.menu;
    }

    // Waits until run() has set started_. If no window came of it, that thread has already
    // returned, so it is joined and start_error_ becomes the error text.
    Result<void> start() {
        std::unique_lock lock(mutex_);
        thread_ = std::thread([this] { run(); });
        ready_.wait(lock, [this] { return started_; });
        if (!window_) {
            lock.unlock();
            thread_.join();
            return make_error(os_error_text(start_error_));
        }
        return {};
    }

    // WM_CLOSE removes the icon and destroys the window, and WM_DESTROY then ends run()'s loop.
    // The join waits until the menu and the icon have been freed.
    ~WinTray() override {
        if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
        if (thread_.joinable()) thread_.join();
    }

    Result<void> set_tooltip(std::string_view text) override {
        {
            std::lock_guard lock(mutex_);
            record_.tooltip = text;
        }
        // Capturing text by reference is enough here, because SendMessageW does not return until
        // window_proc has run the lambda.
        return on_tray([&] {
            NOTIFYICONDATAW nid = base();
            nid.uFlags = NIF_TIP | NIF_SHOWTIP;
            copy_text(nid.szTip, text);
            return Shell_NotifyIconW(NIM_MODIFY, &nid) != 0;
        });
    }

    Result<void> set_item_text(std::string_view item_id, std::string_view text) override {
        UINT command = 0;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < record_.menu.size(); ++i)
                if (!record_.menu[i].id.empty() && record_.menu[i].id == item_id) {
                    record_.menu[i].text = text;
                    command = static_cast<UINT>(i + 1);
                }
        }
        if (!command) return make_error("no tray menu item " + std::string(item_id));
        return on_tray([&] {
            std::wstring wide = to_wide(text);
            return ModifyMenuW(menu_, command, MF_BYCOMMAND | MF_STRING, command, wide.c_str()) != 0;
        });
    }

    Result<void> show_balloon(std::string_view title, std::string_view body) override {
        {
            std::lock_guard lock(mutex_);
            record_.balloons.emplace_back(title, body);
        }
        return on_tray([&] {
            NOTIFYICONDATAW nid = base();
            nid.uFlags = NIF_INFO;
            nid.dwInfoFlags = NIIF_INFO;
            copy_text(nid.szInfoTitle, title);
            copy_text(nid.szInfo, body);
            return Shell_NotifyIconW(NIM_MODIFY, &nid) != 0;
        });
    }

    TrayRecord record() const override {
        std::lock_guard lock(mutex_);
        return record_;
    }

    // Posts the same WM_COMMAND that a real menu choice would send, once for each item with this
    // id, so on_menu runs later on the tray thread.
    void click_item(std::string_view item_id) override {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < record_.menu.size(); ++i)
            if (!record_.menu[i].id.empty() && record_.menu[i].id == item_id)
                PostMessageW(window_, WM_COMMAND, MAKEWPARAM(i + 1, 0), 0);
    }

    // Turns the event into the mouse message the shell would send and posts it in the version-4
    // shape. Any button other than left or right takes the middle messages, and double_click
    // counts only for the left button.
    void click_icon(const TrayIconEvent& event) override {
        UINT code = WM_LBUTTONUP;
        if (event.button == TrayMouseButton::left)
            code = event.double_click ? WM_LBUTTONDBLCLK : event.state == TrayButtonState::down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
        else if (event.button == TrayMouseButton::right)
            code = event.state == TrayButtonState::down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
        else
            code = event.state == TrayButtonState::down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
        PostMessageW(window_, kIconMessage, 0, MAKELPARAM(code, kTrayIconId));
    }

  private:
    // The window and the icon id together name the icon for every Shell_NotifyIconW call; callers
    // add their own flags and fields.
    NOTIFYICONDATAW base() const {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = window_;
        nid.uID = kTrayIconId;
        return nid;
    }

    template <class F>
    Result<void> on_tray(F f) {
        // Wrapping the lambda in std::function gives window_proc a single concrete type to cast
        // lParam back to.
        std::function<bool()> work = f;
        bool ok = SendMessageW(window_, kTrayRunMessage, 0, reinterpret_cast<LPARAM>(&work)) != 0;
        if (!ok) return make_error(last_os_error_text());
        return {};
    }

    // Adds the icon with the current tooltip and makes this window the target of kIconMessage,
    // then asks for version-4 callbacks without checking that result. It reads the tooltip through
    // record(), so the caller must not hold mutex_.
    bool add_icon() {
        NOTIFYICONDATAW nid = base();
        nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
        nid.uCallbackMessage = kIconMessage;
        nid.hIcon = icon_;
        copy_text(nid.szTip, record().tooltip);
        if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
        nid.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &nid);
        return true;
    }

    // TrackPopupMenu blocks until the menu closes; the posted WM_NULL gives the window a message
    // to handle once the menu is gone.
    void show_menu() {
        POINT at;
        GetCursorPos(&at);
        SetForegroundWindow(window_);  // so that the menu closes when the user clicks elsewhere
        TrackPopupMenu(menu_, TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
        PostMessageW(window_, WM_NULL, 0, 0);
    }

    // Turns the shell's mouse message into a TrayIconEvent for on_icon. WM_CONTEXTMENU opens the
    // menu and never reaches on_icon. With menu_on_left_click set, a plain left release also opens
    // the menu after on_icon has run.
    void icon_event(UINT code) {
        TrayIconEvent event;
        switch (code) {
            case WM_LBUTTONDOWN: event = {TrayMouseButton::left, TrayButtonState::down, false}; break;
            case WM_LBUTTONUP: event = {TrayMouseButton::left, TrayButtonState::up, false}; break;
            case WM_LBUTTONDBLCLK: event = {TrayMouseButton::left, TrayButtonState::down, true}; break;
            case WM_RBUTTONDOWN: event = {TrayMouseButton::right, TrayButtonState::down, false}; break;
            case WM_RBUTTONUP: event = {TrayMouseButton::right, TrayButtonState::up, false}; break;
            case WM_MBUTTONDOWN: event = {TrayMouseButton::middle, TrayButtonState::down, false}; break;
            case WM_MBUTTONUP: event = {TrayMouseButton::middle, TrayButtonState::up, false}; break;
            case WM_CONTEXTMENU: show_menu(); return;
            default: return;  // the pointer moving over the icon, balloons, ...
        }
        if (options_.on_icon) options_.on_icon(event);
        if (options_.menu_on_left_click && event.button == TrayMouseButton::left &&
            event.state == TrayButtonState::up && !event.double_click)
            show_menu();
    }

    // Stores the WinTray passed as the creation parameter when WM_NCCREATE arrives. Messages that
    // come before it go to DefWindowProcW.
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
        // lParam points at on_tray's std::function on the sender's stack, which stays alive
        // because SendMessageW waits for this return.
        if (msg == kTrayRunMessage) return (*reinterpret_cast<std::function<bool()>*>(lp))() ? 1 : 0;
        if (msg == kIconMessage) {
            self->icon_event(LOWORD(lp));
            return 0;
        }
        // taskbar_created_ is only known at run time, so it cannot be a case label and is compared
        // here instead.
        if (msg == self->taskbar_created_) {
            self->add_icon();  // Explorer restarted: the icon must be added again
            return 0;
        }
        switch (msg) {
            case WM_COMMAND: {
                UINT command = LOWORD(wp);
                std::string id;
                {
                    std::lock_guard lock(self->mutex_);
                    // Ids start at 1, so command 3 is record_.menu[2]. Separators and out-of-range
                    // ids give an empty id, which is dropped, and on_menu runs after the lock is
                    // released.
                    if (command >= 1 && command <= self->record_.menu.size()) id = self->record_.menu[command - 1].id;
                }
                if (!id.empty() && self->options_.on_menu) self->options_.on_menu(id);
                return 0;
            }
            case WM_QUERYENDSESSION:
                return TRUE;  // the client never holds the session open
            case WM_ENDSESSION:
                // wParam FALSE: the end was called off, and the program goes on as it was.
                if (wp && !self->session_ended_) {
                    self->session_ended_ = true;
                    if (self->options_.on_session_end) self->options_.on_session_end();
                }
                return 0;
            // The icon is deleted before the window, because the shell addresses it by this window
            // and icon id.
            case WM_CLOSE: {
                NOTIFYICONDATAW nid = self->base();
                Shell_NotifyIconW(NIM_DELETE, &nid);
                DestroyWindow(hwnd);
                return 0;
            }
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    // Runs as the tray thread's body, since the window, its messages and the menu belong to the
    // thread that creates them. started_ is set and ready_ is signalled on every path, so start()
    // never waits forever.
    void run() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = window_proc;
        wc.hInstance = instance;
        wc.lpszClassName = kTrayClassName;
        RegisterClassExW(&wc);  // a second registration fails harmlessly
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        // Passing this as the creation parameter lets window_proc find the object at WM_NCCREATE.
        HWND hwnd = CreateWindowExW(0, kTrayClassName, L"Ombrel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, this);
        int error = hwnd ? 0 : static_cast<int>(GetLastError());
        if (hwnd) {
            window_ = hwnd;
            icon_ = icon_from_rgba(options_.icon);
            menu_ = CreatePopupMenu();
            // Item i gets command i+1, and separators get 0. WM_COMMAND and set_item_text rely on
            // this same mapping.
            for (std::size_t i = 0; i < options_.menu.size(); ++i) {
                const auto& item = options_.menu[i];
                if (item.id.empty()) AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
                else AppendMenuW(menu_, MF_STRING, i + 1, to_wide(item.text).c_str());
            }
            if (!icon_ || !menu_ || !add_icon()) {
                // icon_from_rgba or add_icon may fail without setting an error. When the last
                // error is 0, ERROR_INVALID_DATA is kept instead, so the text never reads as
                // success.
                error = static_cast<int>(GetLastError());
                if (!error) error = ERROR_INVALID_DATA;
                DestroyWindow(hwnd);
                window_ = nullptr;
            }
        }
        {
            std::lock_guard lock(mutex_);
            started_ = true;
            start_error_ = error;
        }
        ready_.notify_all();
        // Without a window there is nothing to pump, and start() joins this thread right away.
        if (!window_) return;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // These are freed only after the loop ends, which is after WM_CLOSE has removed the icon
        // that used them.
        if (menu_) DestroyMenu(menu_);
        if (icon_) DestroyIcon(icon_);
    }

    TrayOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    // run() writes started_ and start_error_ under mutex_, and start() reads them after waiting on
    // ready_.
    bool started_ = false;
    int start_error_ = 0;
    TrayRecord record_;
    std::thread thread_;
    HWND window_ = nullptr;
    HICON icon_ = nullptr;
    HMENU menu_ = nullptr;
    UINT taskbar_created_ = 0;
    bool session_ended_ = false;  // on the tray's thread only
};

}  // namespace

// The tray is handed out only after start() succeeds. On failure the WinTray is destroyed, and its
// destructor finds no window and a thread that has already been joined.
Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
    if (options.icon.rgba.empty()) return make_error("tray icon without pixels");
    auto tray = std::make_unique<WinTray>(std::move(options));
    if (auto started = tray->start(); !started) return std::move(started).take_error();
    return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace ombrel::platform
