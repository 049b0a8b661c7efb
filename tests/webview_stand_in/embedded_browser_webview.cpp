// A stand-in for the WebView2 runtime's library, EmbeddedBrowserWebView.dll, for the Windows
// tests under Wine, where no runtime exists. It implements the interfaces the client
// declares (webview2_win.h) as the runtime would answer them (asynchronously, on the calling
// thread's message loop), shows nothing, and records each call the client makes. The tests
// read the record and act as the runtime would (a navigation, a new window, a process that
// dies) through the stand_in_* exports.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ombrel/platform/webview2_win.h"

using namespace ombrel::platform::webview2;

namespace {

// Every Object answers QueryInterface for this id besides its own list, as COM requires of any
// interface.
constexpr IID kIUnknown{0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Guards g_record, g_record_copy, g_fail_start, g_failing_starts and g_later, which the tests'
// thread and the view's thread both touch.
std::mutex g_mutex;
std::string g_record;       // one line per call
std::string g_record_copy;  // what stand_in_record() handed out last
// Set together by stand_in_fail_starts; each environment start takes one from g_failing_starts
// while it is above zero and then fails with g_fail_start.
HRESULT g_fail_start = S_OK;
int g_failing_starts = 0;
// Raised by each Controller's constructor and lowered once by its Close. It is atomic because
// stand_in_live_views reads it without the lock.
std::atomic<int> g_live_views{0};
// Work waiting for its timer, keyed by the id SetTimer returned. later adds an entry and run_later
// takes it out.
std::map<UINT_PTR, std::function<void()>> g_later;

// Takes the lock, so views on any thread and the tests' own calls can record.
void record(const std::string& line) {
    std::lock_guard lock(g_mutex);
    g_record += line + "\n";
}

std::string narrow(LPCWSTR text) {
    std::string out;
    for (; text && *text; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
    return out;
}

// Uses CoTaskMemAlloc because the caller frees the text with CoTaskMemFree, as COM out-strings
// require. Each byte is widened through unsigned char, so the byte 0xE9 becomes U+00E9 and not a
// negative value.
LPWSTR copy_for_caller(const std::string& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
    out[text.size()] = 0;
    return out;
}

// Runs fn later on this thread, from its message loop, as the runtime answers.
void CALLBACK run_later(HWND, UINT, UINT_PTR id, DWORD) {
    // A timer with elapse 0 fires again and again, so killing it first makes each one run once.
    KillTimer(nullptr, id);
    std::function<void()> fn;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_later.find(id);
        // An id with no entry does nothing.
        if (it == g_later.end()) return;
        fn = std::move(it->second);
        g_later.erase(it);
    }
    fn();
}

void later(std::function<void()> fn) {
    // With no window and id 0, the system picks a fresh id and returns it. The callback runs only
    // when this thread's message loop dispatches WM_TIMER. So fn never runs inside the call that
    // scheduled it, and the entry is stored before it can fire.
    UINT_PTR id = SetTimer(nullptr, 0, 0, run_later);
    std::lock_guard lock(g_mutex);
    g_later[id] = std::move(fn);
}

// Answers a completion handler later, as the runtime completes: the outcome and what was made
// (null on failure), whose reference passes to the handler's call.
template <class Handler, class Made>
void complete_later(Handler* handler, HRESULT outcome, Made* made) {
    // Keeps the handler alive until the deferred Invoke, and lets go of it afterwards.
    handler->AddRef();
    later([handler, outcome, made] {
        // The handler gets made borrowed for the call. The creation reference is dropped right
        // after, so a handler that keeps the object must AddRef it.
        handler->Invoke(outcome, made);
        if (made) made->Release();
        handler->Release();
    });
}

// Reference counting and QueryInterface over the interface ids an object answers to.
template <class I>
class Object : public I {
  public:
    // iids are the interface ids, besides IUnknown, that QueryInterface answers with this object.
    explicit Object(std::vector<IID> iids) : iids_(std::move(iids)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        // A null out pointer gets E_POINTER and is never written.
        if (!out) return E_POINTER;
        bool known = IsEqualIID(iid, kIUnknown);
        for (const IID& mine : iids_) known = known || IsEqualIID(iid, mine);
        if (!known) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = static_cast<I*>(this);
        // A successful query hands out its own reference, which the caller must Release.
        this->AddRef();
        return S_OK;
    }
    // refs_ starts at 1, so the creator of an object holds the first reference without calling
    // AddRef.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        // The object deletes itself when the last reference goes. It is atomic so that releases
        // from different threads count correctly.
        if (!left) delete this;
        return left;
    }

  protected:
    // Objects are only deleted through Release, so subclasses keep their destructors private or
    // protected.
    virtual ~Object() = default;

  private:
    std::atomic<ULONG> refs_{1};
    std::vector<IID> iids_;
};

// Also nulls the pointer, so a second call on the same variable does nothing.
template <class T>
void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// The getter answers TRUE for a setting that was never put. The setter stores the value and
// records it; for example, put_IsZoomControlEnabled(FALSE) records "setting IsZoomControlEnabled
// 0".
#define SETTING(name)                                                      \
    HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override {           \
        *value = values_.count(#name) ? values_[#name] : TRUE;             \
        return S_OK;                                                       \
    }                                                                      \
    HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {            \
        values_[#name] = value;                                            \
        record(std::string("setting " #name " ") + (value ? "1" : "0"));   \
        return S_OK;                                                       \
    }

// Answers all six settings ids with one object, so a client that queries any later settings
// interface gets the same values.
class Settings final : public Object<ICoreWebView2Settings6> {
  public:
    Settings()
        : Object({ICoreWebView2Settings::kIid, ICoreWebView2Settings2::kIid, ICoreWebView2Settings3::kIid,
                  ICoreWebView2Settings4::kIid, ICoreWebView2Settings5::kIid, ICoreWebView2Settings6::kIid}) {}
    SETTING(IsScriptEnabled)
    SETTING(IsWebMessageEnabled)
    SETTING(AreDefaultScriptDialogsEnabled)
    SETTING(IsStatusBarEnabled)
    SETTING(AreDevToolsEnabled)
    SETTING(AreDefaultContextMenusEnabled)
    SETTING(AreHostObjectsAllowed)
    SETTING(IsZoomControlEnabled)
    SETTING(IsBuiltInErrorPageEnabled)
    HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override {
        *value = copy_for_caller("stand-in");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
        record("setting UserAgent " + narrow(value));
        return S_OK;
    }
    SETTING(AreBrowserAcceleratorKeysEnabled)
    SETTING(IsPasswordAutosaveEnabled)
    SETTING(IsGeneralAutofillEnabled)
    SETTING(IsPinchZoomEnabled)
    SETTING(IsSwipeNavigationEnabled)

  private:
    // Keyed by the setting's name as the macro spells it; absent keys read as TRUE.
    std::map<std::string, BOOL> values_;
};

#undef SETTING

// The arguments of a navigation the tests start. cancel is public so that raise can read the
// client's answer through a member pointer.
class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
  public:
    explicit NavigationArgs(std::string uri) : Object({kIid}), uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = copy_for_caller(uri_);
        return S_OK;
    }
    // A navigation is always reported as user-initiated and not redirected, with navigation id 1.
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return *v = TRUE, S_OK; }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override { return *v = FALSE, S_OK; }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return *v = cancel, S_OK; }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { return cancel = v, S_OK; }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return *id = 1, S_OK; }
    // FALSE unless a handler calls put_Cancel(TRUE).
    BOOL cancel = FALSE;

  private:
    std::string uri_;
};

// The arguments of a new-window request. Handing a window back is refused, so only handled carries
// the client's answer.
class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
  public:
    explicit NewWindowArgs(std::string uri) : Object({kIid}), uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = copy_for_caller(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { return handled = v, S_OK; }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return *v = handled, S_OK; }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return *v = TRUE, S_OK; }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }
    // FALSE unless a handler calls put_Handled(TRUE).
    BOOL handled = FALSE;

  private:
    std::string uri_;
};

class FailureArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
  public:
    // kind is passed through to the enum as given, without a check.
    explicit FailureArgs(int kind) : Object({kIid}), kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        *kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind_);
        return S_OK;
    }

  private:
    int kind_;
};

// A method stub that answers E_NOTIMPL.
#define UNUSED(name, ...) \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }
// Adding a handler fails, while removing succeeds for any token, so a client tearing down
// registrations never sees an error.
#define UNUSED_EVENT(name, handler)                                                              \
    HRESULT STDMETHODCALLTYPE add_##name(handler*, EventRegistrationToken*) override { return E_NOTIMPL; } \
    HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken) override { return S_OK; }
// Keeps one reference to each handler. The token is the list's size after the push, so the first
// handler gets 1 and the second 2. remove does nothing: handlers are released only by
// drop_handlers.
#define EVENT(name, handler, list)                                                                    \
    HRESULT STDMETHODCALLTYPE add_##name(handler* h, EventRegistrationToken* token) override {        \
        h->AddRef();                                                                                  \
        list.push_back(h);                                                                            \
        token->value = static_cast<std::int64_t>(list.size());                                        \
        return S_OK;                                                                                  \
    }                                                                                                 \
    HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken) override { return S_OK; }

class WebView final : public Object<ICoreWebView2> {
  public:
    WebView() : Object({kIid}) {}

    // Hands out the one Settings object with a fresh reference each call, so values put through
    // one pointer are read back through another.
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        settings_->AddRef();
        *settings = settings_;
        return S_OK;
    }
    // The address passed to the last Navigate, and empty before any.
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        *uri = copy_for_caller(source_);
        return S_OK;
    }
    // Only records "navigate " plus the address; no event is raised. NavigationStarting comes from
    // the tests through stand_in_navigation.
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        source_ = narrow(uri);
        record("navigate " + source_);
        return S_OK;
    }
    UNUSED(NavigateToString, LPCWSTR)
    EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_)
    UNUSED_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
    UNUSED_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)
    UNUSED_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
    UNUSED_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
    UNUSED_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
    UNUSED_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
    UNUSED_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
    UNUSED_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
    EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, failure_)
    UNUSED(AddScriptToExecuteOnDocumentCreated, LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*)
    UNUSED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
    UNUSED(ExecuteScript, LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*)
    UNUSED(CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*, ICoreWebView2CapturePreviewCompletedHandler*)
    UNUSED(Reload)
    UNUSED(PostWebMessageAsJson, LPCWSTR)
    UNUSED(PostWebMessageAsString, LPCWSTR)
    UNUSED_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
    UNUSED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* pid) override {
        *pid = GetCurrentProcessId();
        return S_OK;
    }
    UNUSED(get_CanGoBack, BOOL*)
    UNUSED(get_CanGoForward, BOOL*)
    UNUSED(GoBack)
    UNUSED(GoForward)
    UNUSED(GetDevToolsProtocolEventReceiver, LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**)
    UNUSED(Stop)
    EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_)
    UNUSED_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler)
    UNUSED(get_DocumentTitle, LPWSTR*)
    UNUSED(AddHostObjectToScript, LPCWSTR, VARIANT*)
    UNUSED(RemoveHostObjectFromScript, LPCWSTR)
    UNUSED(OpenDevToolsWindow)
    UNUSED_EVENT(ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler)
    UNUSED(get_ContainsFullScreenElement, BOOL*)
    UNUSED_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
    UNUSED(AddWebResourceRequestedFilter, LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT)
    UNUSED(RemoveWebResourceRequestedFilter, LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT)
    UNUSED_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)

    // The runtime lets go of every handler when its view closes.
    void drop_handlers() {
        // Releases each handler and then clears the lists. A second call, such as the destructor's
        // after Close, therefore releases nothing twice.
        for (auto* h : navigation_) h->Release();
        for (auto* h : new_window_) h->Release();
        for (auto* h : failure_) h->Release();
        navigation_.clear();
        new_window_.clear();
        failure_.clear();
    }

    // Whether the client cancelled the navigation.
    bool navigation_starting(const std::string& uri) { return raise(navigation_, new NavigationArgs(uri), &NavigationArgs::cancel); }
    // Whether the client handled the request (no window opens).
    bool new_window(const std::string& uri) { return raise(new_window_, new NewWindowArgs(uri), &NewWindowArgs::handled); }
    // Process failures carry no answer, so a null member pointer makes raise return false.
    void process_failed(int kind) { raise(failure_, new FailureArgs(kind), static_cast<BOOL FailureArgs::*>(nullptr)); }

  private:
    // Hands the arguments to every handler, as the runtime raises an event; the answer the
    // handlers left in them.
    template <class Handler, class Args>
    bool raise(const std::vector<Handler*>& handlers, Args* args, BOOL Args::*answer) {
        // Iterates over a copy, so a handler that registers another handler during Invoke cannot
        // invalidate the loop.
        for (auto* h : std::vector(handlers)) h->Invoke(this, args);
        // With a null member pointer the answer is false.
        bool answered = answer && args->*answer;
        // Drops the creation reference of args; a handler that keeps them must AddRef.
        args->Release();
        return answered;
    }

    // Drops the handlers again in case the view dies without its controller's Close, then releases
    // the shared settings.
    ~WebView() override {
        drop_handlers();
        settings_->Release();
    }

    // Created with one reference, which the view owns until its destructor.
    Settings* settings_ = new Settings;
    std::string source_;
    std::vector<ICoreWebView2NavigationStartingEventHandler*> navigation_;
    std::vector<ICoreWebView2NewWindowRequestedEventHandler*> new_window_;
    std::vector<ICoreWebView2ProcessFailedEventHandler*> failure_;
};

// The view of the test's last window, and a message-only window on that window's thread
// that runs the tests' actions there, as the runtime raises its events.
WebView* g_current = nullptr;
// Recreated by ensure_actions_window on each thread that creates a view.
HWND g_actions = nullptr;

// On WM_APP, lParam points to a std::function owned by on_view_thread. SendMessage blocks until
// this returns, so the function is still alive here. Returning 1 lets the sender tell the message
// was handled.
LRESULT CALLBACK actions_proc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_APP) {
        (*reinterpret_cast<std::function<void()>*>(lp))();
        return 1;
    }
    return DefWindowProcW(window, msg, wp, lp);
}

void ensure_actions_window() {
    // Reuses the window only while it exists and belongs to this thread; otherwise the next line
    // makes a new one here.
    if (g_actions && IsWindow(g_actions) && GetWindowThreadProcessId(g_actions, nullptr) == GetCurrentThreadId())
        return;
    // The window class is registered once per process.
    static bool registered = false;
    if (!registered) {
        WNDCLASSW cls{};
        cls.lpfnWndProc = actions_proc;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = L"WebViewStandInActions";
        RegisterClassW(&cls);
        registered = true;
    }
    // A message-only window under HWND_MESSAGE is never shown and gets no broadcasts, only the
    // messages sent to it.
    g_actions = CreateWindowExW(0, L"WebViewStandInActions", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
}

// Runs fn on the view's thread; false when there is no view.
bool on_view_thread(const std::function<void(WebView&)>& fn) {
    // Captures fn by reference, which holds because SendMessageW runs the work before it returns.
    std::function<void()> work = [&] {
        // g_current is checked again on the view's thread, since it may have changed before the
        // message was handled.
        if (g_current) fn(*g_current);
    };
    // From another thread, SendMessageW waits until the view's thread dispatches the message from
    // its loop. The result is false without an actions window, or when no view was current.
    return g_actions && SendMessageW(g_actions, WM_APP, 0, reinterpret_cast<LPARAM>(&work)) && g_current;
}

class Controller final : public Object<ICoreWebView2Controller2> {
  public:
    // Also takes over from the last controller as the view that the stand_in_* actions reach.
    Controller() : Object({ICoreWebView2Controller::kIid, ICoreWebView2Controller2::kIid}) {
        ++g_live_views;
        g_current = webview_;
    }

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override { return *v = visible_, S_OK; }
    // Records "visible 1" or "visible 0".
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
        visible_ = v;
        record(std::string("visible ") + (v ? "1" : "0"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override { return *r = bounds_, S_OK; }
    // Records the four edges in order; for example, RECT{0, 0, 800, 600} gives "bounds 0 0 800
    // 600".
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
        bounds_ = r;
        record("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) +
               " " + std::to_string(r.bottom));
        return S_OK;
    }
    UNUSED(get_ZoomFactor, double*)
    UNUSED(put_ZoomFactor, double)
    UNUSED_EVENT(ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler)
    UNUSED(SetBoundsAndZoomFactor, RECT, double)
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        // Records "focus" whatever the reason is.
        record("focus");
        return S_OK;
    }
    UNUSED_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
    UNUSED_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler)
    UNUSED_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler)
    UNUSED_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler)
    UNUSED(get_ParentWindow, HWND*)
    UNUSED(put_ParentWindow, HWND)
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close() override {
        // Close runs its effects once. A client that closes and then releases, which calls Close
        // again from the destructor, lowers the live count only once.
        if (closed_) return S_OK;
        closed_ = true;
        record("close");
        --g_live_views;
        // The current view is cleared only when it is this one, so closing an older view leaves
        // the newest one as the target.
        if (g_current == webview_) g_current = nullptr;
        // The client's handlers are released here even though the client may still hold the view.
        webview_->drop_handlers();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
        // Each call hands out a new reference to the same view.
        webview_->AddRef();
        *webview = webview_;
        return S_OK;
    }
    UNUSED(get_DefaultBackgroundColor, COREWEBVIEW2_COLOR*)
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override {
        // The format "%02X" four times writes 8 hex digits in A, R, G, B order, plus the
        // terminator, so 16 chars are enough. For example, A=255, R=0, G=128, B=0 records
        // "background FF008000".
        char text[16];
        wsprintfA(text, "%02X%02X%02X%02X", c.A, c.R, c.G, c.B);
        record(std::string("background ") + text);
        return S_OK;
    }

  private:
    // Close runs first so a controller released without Close still lowers the live count and
    // clears g_current. Then the controller's reference to the view is dropped.
    ~Controller() override {
        Close();
        webview_->Release();
    }

    // The view is created with one reference, which the controller owns.
    WebView* webview_ = new WebView;
    BOOL visible_ = TRUE;
    RECT bounds_{};
    bool closed_ = false;
};

class Environment final : public Object<ICoreWebView2Environment> {
  public:
    Environment() : Object({kIid}) {}
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        // Records "create view", adding " without a window" when parent is not a window.
        record(std::string("create view") + (IsWindow(parent) ? "" : " without a window"));
        // The actions window is placed on the thread that creates the view, whose loop also runs
        // the deferred completions.
        ensure_actions_window();
        // The cast hands the handler the controller interface pointer. The creation reference is
        // released after the handler's Invoke.
        complete_later(handler, S_OK, static_cast<ICoreWebView2Controller*>(new Controller));
        return S_OK;
    }
    UNUSED(CreateWebResourceResponse, IStream*, int, LPCWSTR, LPCWSTR, ICoreWebView2WebResourceResponse**)
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        *version = copy_for_caller("120.0.0.0");
        return S_OK;
    }
    UNUSED_EVENT(NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler)
};

// What the environment's completion is handed: an object that answers QueryInterface for the
// environment without being it, so a client that uses the pointer as it comes fails.
class HandedEnvironment final : public Object<ICoreWebView2Environment> {
  public:
    // With an empty list, the base answers only IUnknown, and with this wrapper, not the
    // environment.
    explicit HandedEnvironment(ICoreWebView2Environment* environment) : Object({}), environment_(environment) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        // Any id other than the environment's, or a null out, goes to the base. IUnknown gets the
        // wrapper and every other id gets E_NOINTERFACE.
        if (!out || !IsEqualIID(iid, ICoreWebView2Environment::kIid)) return Object::QueryInterface(iid, out);
        // The environment id is answered with the real environment, with its own reference.
        environment_->AddRef();
        *out = environment_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
        // A client that calls through the handed pointer without QueryInterface leaves this line
        // in the record and gets a failure.
        record("create view on the handed object");
        return E_NOINTERFACE;
    }
    UNUSED(CreateWebResourceResponse, IStream*, int, LPCWSTR, LPCWSTR, ICoreWebView2WebResourceResponse**)
    UNUSED(get_BrowserVersionString, LPWSTR*)
    UNUSED_EVENT(NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler)

  private:
    // The wrapper owns the real environment's creation reference.
    ~HandedEnvironment() override { environment_->Release(); }
    ICoreWebView2Environment* environment_;
};

#undef UNUSED
#undef UNUSED_EVENT
#undef EVENT

// The folder of the runtime this copy of the library belongs to: the one holding
// EBWebView\x64\EmbeddedBrowserWebView.dll, which the client chose by loading it from there.
std::string runtime_folder() {
    // Asking for the module that holds runtime_folder's own address gives this library, not the
    // program. Because the reference count is left unchanged, no FreeLibrary is needed.
    HMODULE self = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&runtime_folder), &self);
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(self, path, MAX_PATH);
    std::wstring folder = path;
    // Strips three path parts: the file name, x64 and EBWebView. For example,
    // C:\rt\EBWebView\x64\EmbeddedBrowserWebView.dll gives C:\rt. When no backslash is left, npos
    // is clamped to size() and erase removes nothing.
    for (int up = 0; up < 3; ++up)
        folder.erase(std::min(folder.find_last_of(L'\\'), folder.size()));
    return narrow(folder.c_str());
}

// Gives "none" when there are no options or they don't answer the options id. Otherwise it gives
// the target browser version text.
std::string option_text(IUnknown* options) {
    ICoreWebView2EnvironmentOptions* o = nullptr;
    if (!options || FAILED(options->QueryInterface(ICoreWebView2EnvironmentOptions::kIid, reinterpret_cast<void**>(&o))))
        return "none";
    LPWSTR target = nullptr;
    // If the getter fails, target stays null, which narrows to an empty string; CoTaskMemFree
    // accepts null.
    o->get_TargetCompatibleBrowserVersion(&target);
    std::string out = narrow(target);
    CoTaskMemFree(target);
    release(o);
    return out;
}

}  // namespace

extern "C" {

// Records one line such as "create environment 1 0 C:\data target none runtime C:\rt"; the bool
// prints as 1 or 0.
__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    record("create environment " + std::to_string(check_running_instance) + " " +
           std::to_string(runtime_type) + " " + narrow(user_data_folder) + " target " +
           option_text(options) + " runtime " + runtime_folder());
    HRESULT fail = S_OK;
    {
        // Each start takes one failure from the count, so stand_in_fail_starts(code, 2) fails the
        // next two starts and lets the third succeed.
        std::lock_guard lock(g_mutex);
        if (g_failing_starts > 0) {
            --g_failing_starts;
            fail = g_fail_start;
        }
    }
    // A failed start completes with the code and a null environment.
    if (FAILED(fail))
        complete_later(handler, fail, static_cast<ICoreWebView2Environment*>(nullptr));
    else
        complete_later(handler, S_OK, static_cast<ICoreWebView2Environment*>(new HandedEnvironment(new Environment)));
    // The start call itself succeeds even when the start fails; failure reaches the client only
    // through the handler.
    return S_OK;
}

// Every call recorded so far, one per line; valid until the next call of this.
__declspec(dllexport) const char* stand_in_record() {
    std::lock_guard lock(g_mutex);
    // The copy keeps the returned pointer valid while views go on appending to g_record.
    g_record_copy = g_record;
    return g_record_copy.c_str();
}

// The next `count` environments fail to start with this code.
__declspec(dllexport) void stand_in_fail_starts(HRESULT code, int count) {
    std::lock_guard lock(g_mutex);
    // Replaces any earlier request. A count of zero or less means no start fails.
    g_fail_start = code;
    g_failing_starts = count;
}

// Views made and not closed.
__declspec(dllexport) int stand_in_live_views() {
    // Read without the lock, since the counter is atomic.
    return g_live_views;
}

// The page of the last view starts to go to the address: 1 when the client cancelled it, 0
// when it let it go, -1 without a view.
__declspec(dllexport) int stand_in_navigation(const char* uri) {
    // Stays -1 when on_view_thread finds no actions window or no current view.
    int outcome = -1;
    on_view_thread([&](WebView& view) { outcome = view.navigation_starting(uri) ? 1 : 0; });
    return outcome;
}

// The page asks for a new window: 1 when the client handled it (no window opens).
__declspec(dllexport) int stand_in_new_window(const char* uri) {
    // -1 when there is no view, as for stand_in_navigation.
    int outcome = -1;
    on_view_thread([&](WebView& view) { outcome = view.new_window(uri) ? 1 : 0; });
    return outcome;
}

// A process of the last view's browser ends (COREWEBVIEW2_PROCESS_FAILED_KIND).
__declspec(dllexport) void stand_in_process_failed(int kind) {
    // Nothing is returned; the tests see the client's reaction in the record or in the live count.
    on_view_thread([&](WebView& view) { view.process_failed(kind); });
}

}  // extern "C"
