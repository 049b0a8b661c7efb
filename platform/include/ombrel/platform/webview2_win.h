#pragma once
// The few COM interfaces of the Microsoft Edge WebView2 runtime that the window uses, declared
// here because no SDK can be had: every interface id, method name, signature and vtable
// order below follows Microsoft's public WebView2 Win32 API reference
// (learn.microsoft.com/microsoft-edge/webview2/reference/win32) and the order in which its
// published API metadata lists each interface's methods. Nothing of Microsoft's is copied or
// shipped. Methods the client never calls are declared all the same, with their documented
// signatures, because their slots place the ones it does call.
//
// Interface versions used (the release of the reference that introduced each):
//   ICoreWebView2Environment, ICoreWebView2EnvironmentOptions,
//   ICoreWebView2, ICoreWebView2Settings                     0.9.430 (stable since 1.0.622.22)
//   ICoreWebView2Controller                                  0.9.488
//   ICoreWebView2Controller2                                 1.0.774.44
//   ICoreWebView2Settings2, ICoreWebView2Settings3           1.0.864.35
//   ICoreWebView2Settings4, ICoreWebView2Settings5           1.0.902.49
//   ICoreWebView2Settings6                                   1.0.992.28
// and the completion handlers, event handlers and event arguments they name. A runtime too old
// for a later Settings interface simply does not answer its QueryInterface; the setting then
// keeps its default.
//
// The runtime is found as the public loader finds it (find_runtime_library below): a folder
// named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (a runtime of a fixed version; a relative folder
// is taken from the program's own folder), else what Edge Update records for the
// evergreen runtime, {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}, per user and per machine: its
// version folder ("EBWebView" of its ClientState key), else its install folder ("location")
// and version ("pv") of its Clients key. The version folder holds
// EBWebView\x64\EmbeddedBrowserWebView.dll, whose export
// CreateWebViewEnvironmentWithOptionsInternal creates the environment.

#include <windows.h>
#include <oaidl.h>
#include <objbase.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ombrel::platform {
enum class RegRoot;  // registry.h: the stand-in runtime, built with this header, has no more of the platform
}

namespace ombrel::platform::webview2 {

struct EventRegistrationToken {
    std::int64_t value;
};

// A colour as the runtime takes it: alpha first.
struct COREWEBVIEW2_COLOR {
    BYTE A, R, G, B;
};

enum COREWEBVIEW2_MOVE_FOCUS_REASON {
    COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
    COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT = 1,
    COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS = 2,
};

enum COREWEBVIEW2_PROCESS_FAILED_KIND {
    COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED = 0,
    COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED = 1,
    COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE = 2,
};

enum COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT {
    COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT_PNG = 0,
};

enum COREWEBVIEW2_WEB_RESOURCE_CONTEXT {
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0,
};

// Named in signatures of methods the client does not call.
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2NewBrowserVersionAvailableEventHandler;
struct ICoreWebView2ZoomFactorChangedEventHandler;
struct ICoreWebView2MoveFocusRequestedEventHandler;
struct ICoreWebView2FocusChangedEventHandler;
struct ICoreWebView2AcceleratorKeyPressedEventHandler;
struct ICoreWebView2ContentLoadingEventHandler;
struct ICoreWebView2SourceChangedEventHandler;
struct ICoreWebView2HistoryChangedEventHandler;
struct ICoreWebView2NavigationCompletedEventHandler;
struct ICoreWebView2ScriptDialogOpeningEventHandler;
struct ICoreWebView2PermissionRequestedEventHandler;
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler;
struct ICoreWebView2ExecuteScriptCompletedHandler;
struct ICoreWebView2CapturePreviewCompletedHandler;
struct ICoreWebView2WebMessageReceivedEventHandler;
struct ICoreWebView2CallDevToolsProtocolMethodCompletedHandler;
struct ICoreWebView2DevToolsProtocolEventReceiver;
struct ICoreWebView2DocumentTitleChangedEventHandler;
struct ICoreWebView2ContainsFullScreenElementChangedEventHandler;
struct ICoreWebView2WebResourceRequestedEventHandler;
struct ICoreWebView2WindowCloseRequestedEventHandler;
struct ICoreWebView2HttpRequestHeaders;
struct ICoreWebView2Deferral;
struct ICoreWebView2WindowFeatures;

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
struct ICoreWebView2NavigationStartingEventHandler;
struct ICoreWebView2NewWindowRequestedEventHandler;
struct ICoreWebView2ProcessFailedEventHandler;

#define OMBREL_WV2_METHOD(name) virtual HRESULT STDMETHODCALLTYPE name

struct ICoreWebView2EnvironmentOptions : IUnknown {
    static constexpr IID kIid{0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
    OMBREL_WV2_METHOD(get_AdditionalBrowserArguments)(LPWSTR* value) = 0;
    OMBREL_WV2_METHOD(put_AdditionalBrowserArguments)(LPCWSTR value) = 0;
    OMBREL_WV2_METHOD(get_Language)(LPWSTR* value) = 0;
    OMBREL_WV2_METHOD(put_Language)(LPCWSTR value) = 0;
    OMBREL_WV2_METHOD(get_TargetCompatibleBrowserVersion)(LPWSTR* value) = 0;
    OMBREL_WV2_METHOD(put_TargetCompatibleBrowserVersion)(LPCWSTR value) = 0;
    OMBREL_WV2_METHOD(get_AllowSingleSignOnUsingOSPrimaryAccount)(BOOL* allow) = 0;
    OMBREL_WV2_METHOD(put_AllowSingleSignOnUsingOSPrimaryAccount)(BOOL allow) = 0;
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    static constexpr IID kIid{0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
    OMBREL_WV2_METHOD(Invoke)(HRESULT error_code, ICoreWebView2Environment* created) = 0;
};

struct ICoreWebView2Environment : IUnknown {
    static constexpr IID kIid{0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
    OMBREL_WV2_METHOD(CreateCoreWebView2Controller)(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
    OMBREL_WV2_METHOD(CreateWebResourceResponse)(IStream* content, int status_code, LPCWSTR reason,
                                                  LPCWSTR headers,
                                                  ICoreWebView2WebResourceResponse** response) = 0;
    OMBREL_WV2_METHOD(get_BrowserVersionString)(LPWSTR* version) = 0;
    OMBREL_WV2_METHOD(add_NewBrowserVersionAvailable)(
        ICoreWebView2NewBrowserVersionAvailableEventHandler* handler, EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_NewBrowserVersionAvailable)(EventRegistrationToken token) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    static constexpr IID kIid{0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
    OMBREL_WV2_METHOD(Invoke)(HRESULT error_code, ICoreWebView2Controller* created) = 0;
};

struct ICoreWebView2Controller : IUnknown {
    static constexpr IID kIid{0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
    OMBREL_WV2_METHOD(get_IsVisible)(BOOL* visible) = 0;
    OMBREL_WV2_METHOD(put_IsVisible)(BOOL visible) = 0;
    OMBREL_WV2_METHOD(get_Bounds)(RECT* bounds) = 0;
    OMBREL_WV2_METHOD(put_Bounds)(RECT bounds) = 0;
    OMBREL_WV2_METHOD(get_ZoomFactor)(double* factor) = 0;
    OMBREL_WV2_METHOD(put_ZoomFactor)(double factor) = 0;
    OMBREL_WV2_METHOD(add_ZoomFactorChanged)(ICoreWebView2ZoomFactorChangedEventHandler* handler,
                                              EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_ZoomFactorChanged)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(SetBoundsAndZoomFactor)(RECT bounds, double factor) = 0;
    OMBREL_WV2_METHOD(MoveFocus)(COREWEBVIEW2_MOVE_FOCUS_REASON reason) = 0;
    OMBREL_WV2_METHOD(add_MoveFocusRequested)(ICoreWebView2MoveFocusRequestedEventHandler* handler,
                                               EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_MoveFocusRequested)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(add_GotFocus)(ICoreWebView2FocusChangedEventHandler* handler,
                                     EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_GotFocus)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(add_LostFocus)(ICoreWebView2FocusChangedEventHandler* handler,
                                      EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_LostFocus)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(add_AcceleratorKeyPressed)(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                                  EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_AcceleratorKeyPressed)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(get_ParentWindow)(HWND* parent) = 0;
    OMBREL_WV2_METHOD(put_ParentWindow)(HWND parent) = 0;
    OMBREL_WV2_METHOD(NotifyParentWindowPositionChanged)() = 0;
    OMBREL_WV2_METHOD(Close)() = 0;
    OMBREL_WV2_METHOD(get_CoreWebView2)(ICoreWebView2** webview) = 0;
};

struct ICoreWebView2Controller2 : ICoreWebView2Controller {
    static constexpr IID kIid{0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
    OMBREL_WV2_METHOD(get_DefaultBackgroundColor)(COREWEBVIEW2_COLOR* color) = 0;
    OMBREL_WV2_METHOD(put_DefaultBackgroundColor)(COREWEBVIEW2_COLOR color) = 0;
};

struct ICoreWebView2Settings : IUnknown {
    static constexpr IID kIid{0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
    OMBREL_WV2_METHOD(get_IsScriptEnabled)(BOOL* enabled) = 0;
    OMBREL_WV2_METHOD(put_IsScriptEnabled)(BOOL enabled) = 0;
    OMBREL_WV2_METHOD(get_IsWebMessageEnabled)(BOOL* enabled) = 0;
    OMBREL_WV2_METHOD(put_IsWebMessageEnabled)(BOOL enabled) = 0;
    OMBREL_WV2_METHOD(get_AreDefaultScriptDialogsEnabled)(BOOL* enabled) = 0;
    OMBREL_WV2_METHOD(put_AreDefaultScriptDialogsEnabled)(BOOL enabled) = 0;
    OMBREL_WV2_METHOD(get_IsStatusBarEnabled)(BOOL* enabled) = 0;
    OMBREL_WV2_METHOD(put_IsStatusBarEnabled)(BOOL enabled) = 0;
    OMBREL_WV2_METHOD(get_AreDevToolsEnabled)(BOOL* enabled) = 0;
    OMBREL_WV2_METHOD(put_AreDevToolsEnabled)(BOOL enabled) = 0;
    OMBREL_WV2_METHOD(get_AreDefaultContextMenusEnabled)(BOOL* enabled) = 0;
    OMBREL_WV2_METHOD(put_AreDefaultContextMenusEnabled)(BOOL enabled) = 0;
    OMBREL_WV2_METHOD(get_AreHostObjectsAllowed)(BOOL* allowed) = 0;
    OMBREL_WV2_METHOD(put_AreHostObjectsAllowed)(BOOL allowed) = 0;
    OMBREL_WV2_METHOD(get_IsZoomControlEnabled)(BOOL* enabled) = 0;
    OMBREL_WV2_METHOD(put_IsZoomControlEnabled)(BOOL enabled) = 0;
    OMBREL_WV2_METHOD(get_IsBuiltInErrorPageEnabled)(BOOL* enabled) = 0;
    OMBREL_WV2_METHOD(put_IsBuiltInErrorPageEnabled)(BOOL enabled) = 0;
};

struct ICoreWebView2Settings2 : ICoreWebView2Settings {
    static constexpr IID kIid{0xee9a0f68, 0xf46c, 0x4e32, {0xac, 0x23, 0xef, 0x8c, 0xac, 0x22, 0x4d, 0x2a}};
    OMBREL_WV2_METHOD(get_UserAgent)(LPWSTR* user_agent) = 0;
    OMBREL_WV2_METHOD(put_UserAgent)(LPCWSTR user_agent) = 0;
};

struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
    static constexpr IID kIid{0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
    OMBREL_WV2_METHOD(get_AreBrowserAcceleratorKeysEnabled)(BOOL* enabled) = 0;
    OMBREL_WV2_METHOD(put_AreBrowserAcceleratorKeysEnabled)(BOOL enabled) = 0;
};

struct ICoreWebView2Settings4 : ICoreWebView2Settings3 {
    static constexpr IID kIid{0xcb56846c, 0x4168, 0x4d53, {0xb0, 0x4f, 0x03, 0xb6, 0xd6, 0x79, 0x6f, 0xf2}};
    OMBREL_WV2_METHOD(get_IsPasswordAutosaveEnabled)(BOOL* enabled) = 0;
    OMBREL_WV2_METHOD(put_IsPasswordAutosaveEnabled)(BOOL enabled) = 0;
    OMBREL_WV2_METHOD(get_IsGeneralAutofillEnabled)(BOOL* enabled) = 0;
    OMBREL_WV2_METHOD(put_IsGeneralAutofillEnabled)(BOOL enabled) = 0;
};

struct ICoreWebView2Settings5 : ICoreWebView2Settings4 {
    static constexpr IID kIid{0x183e7052, 0x1d03, 0x43a0, {0xab, 0x99, 0x98, 0xe0, 0x43, 0xb6, 0x6b, 0x39}};
    OMBREL_WV2_METHOD(get_IsPinchZoomEnabled)(BOOL* enabled) = 0;
    OMBREL_WV2_METHOD(put_IsPinchZoomEnabled)(BOOL enabled) = 0;
};

struct ICoreWebView2Settings6 : ICoreWebView2Settings5 {
    static constexpr IID kIid{0x11cb3acd, 0x9bc8, 0x43b8, {0x83, 0xbf, 0xf4, 0x07, 0x53, 0x71, 0x4f, 0x87}};
    OMBREL_WV2_METHOD(get_IsSwipeNavigationEnabled)(BOOL* enabled) = 0;
    OMBREL_WV2_METHOD(put_IsSwipeNavigationEnabled)(BOOL enabled) = 0;
};

struct ICoreWebView2 : IUnknown {
    static constexpr IID kIid{0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
    OMBREL_WV2_METHOD(get_Settings)(ICoreWebView2Settings** settings) = 0;
    OMBREL_WV2_METHOD(get_Source)(LPWSTR* uri) = 0;
    OMBREL_WV2_METHOD(Navigate)(LPCWSTR uri) = 0;
    OMBREL_WV2_METHOD(NavigateToString)(LPCWSTR html) = 0;
    OMBREL_WV2_METHOD(add_NavigationStarting)(ICoreWebView2NavigationStartingEventHandler* handler,
                                               EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_NavigationStarting)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(add_ContentLoading)(ICoreWebView2ContentLoadingEventHandler* handler,
                                           EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_ContentLoading)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(add_SourceChanged)(ICoreWebView2SourceChangedEventHandler* handler,
                                          EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_SourceChanged)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(add_HistoryChanged)(ICoreWebView2HistoryChangedEventHandler* handler,
                                           EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_HistoryChanged)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(add_NavigationCompleted)(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_NavigationCompleted)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(add_FrameNavigationStarting)(ICoreWebView2NavigationStartingEventHandler* handler,
                                                    EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_FrameNavigationStarting)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(add_FrameNavigationCompleted)(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                     EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_FrameNavigationCompleted)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(add_ScriptDialogOpening)(ICoreWebView2ScriptDialogOpeningEventHandler* handler,
                                                EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_ScriptDialogOpening)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(add_PermissionRequested)(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_PermissionRequested)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(add_ProcessFailed)(ICoreWebView2ProcessFailedEventHandler* handler,
                                          EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_ProcessFailed)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(AddScriptToExecuteOnDocumentCreated)(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
    OMBREL_WV2_METHOD(RemoveScriptToExecuteOnDocumentCreated)(LPCWSTR id) = 0;
    OMBREL_WV2_METHOD(ExecuteScript)(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
    OMBREL_WV2_METHOD(CapturePreview)(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT format, IStream* image,
                                       ICoreWebView2CapturePreviewCompletedHandler* handler) = 0;
    OMBREL_WV2_METHOD(Reload)() = 0;
    OMBREL_WV2_METHOD(PostWebMessageAsJson)(LPCWSTR json) = 0;
    OMBREL_WV2_METHOD(PostWebMessageAsString)(LPCWSTR text) = 0;
    OMBREL_WV2_METHOD(add_WebMessageReceived)(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                               EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_WebMessageReceived)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(CallDevToolsProtocolMethod)(LPCWSTR method, LPCWSTR parameters_json,
                                                   ICoreWebView2CallDevToolsProtocolMethodCompletedHandler* handler) = 0;
    OMBREL_WV2_METHOD(get_BrowserProcessId)(UINT32* pid) = 0;
    OMBREL_WV2_METHOD(get_CanGoBack)(BOOL* can) = 0;
    OMBREL_WV2_METHOD(get_CanGoForward)(BOOL* can) = 0;
    OMBREL_WV2_METHOD(GoBack)() = 0;
    OMBREL_WV2_METHOD(GoForward)() = 0;
    OMBREL_WV2_METHOD(GetDevToolsProtocolEventReceiver)(LPCWSTR event,
                                                         ICoreWebView2DevToolsProtocolEventReceiver** receiver) = 0;
    OMBREL_WV2_METHOD(Stop)() = 0;
    OMBREL_WV2_METHOD(add_NewWindowRequested)(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                               EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_NewWindowRequested)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(add_DocumentTitleChanged)(ICoreWebView2DocumentTitleChangedEventHandler* handler,
                                                 EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_DocumentTitleChanged)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(get_DocumentTitle)(LPWSTR* title) = 0;
    OMBREL_WV2_METHOD(AddHostObjectToScript)(LPCWSTR name, VARIANT* object) = 0;
    OMBREL_WV2_METHOD(RemoveHostObjectFromScript)(LPCWSTR name) = 0;
    OMBREL_WV2_METHOD(OpenDevToolsWindow)() = 0;
    OMBREL_WV2_METHOD(add_ContainsFullScreenElementChanged)(
        ICoreWebView2ContainsFullScreenElementChangedEventHandler* handler, EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_ContainsFullScreenElementChanged)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(get_ContainsFullScreenElement)(BOOL* contains) = 0;
    OMBREL_WV2_METHOD(add_WebResourceRequested)(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                 EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_WebResourceRequested)(EventRegistrationToken token) = 0;
    OMBREL_WV2_METHOD(AddWebResourceRequestedFilter)(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) = 0;
    OMBREL_WV2_METHOD(RemoveWebResourceRequestedFilter)(LPCWSTR uri,
                                                         COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) = 0;
    OMBREL_WV2_METHOD(add_WindowCloseRequested)(ICoreWebView2WindowCloseRequestedEventHandler* handler,
                                                 EventRegistrationToken* token) = 0;
    OMBREL_WV2_METHOD(remove_WindowCloseRequested)(EventRegistrationToken token) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    static constexpr IID kIid{0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
    OMBREL_WV2_METHOD(get_Uri)(LPWSTR* uri) = 0;
    OMBREL_WV2_METHOD(get_IsUserInitiated)(BOOL* user) = 0;
    OMBREL_WV2_METHOD(get_IsRedirected)(BOOL* redirected) = 0;
    OMBREL_WV2_METHOD(get_RequestHeaders)(ICoreWebView2HttpRequestHeaders** headers) = 0;
    OMBREL_WV2_METHOD(get_Cancel)(BOOL* cancel) = 0;
    OMBREL_WV2_METHOD(put_Cancel)(BOOL cancel) = 0;
    OMBREL_WV2_METHOD(get_NavigationId)(UINT64* id) = 0;
};

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
    static constexpr IID kIid{0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
    OMBREL_WV2_METHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    static constexpr IID kIid{0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
    OMBREL_WV2_METHOD(get_Uri)(LPWSTR* uri) = 0;
    OMBREL_WV2_METHOD(put_NewWindow)(ICoreWebView2* window) = 0;
    OMBREL_WV2_METHOD(get_NewWindow)(ICoreWebView2** window) = 0;
    OMBREL_WV2_METHOD(put_Handled)(BOOL handled) = 0;
    OMBREL_WV2_METHOD(get_Handled)(BOOL* handled) = 0;
    OMBREL_WV2_METHOD(get_IsUserInitiated)(BOOL* user) = 0;
    OMBREL_WV2_METHOD(GetDeferral)(ICoreWebView2Deferral** deferral) = 0;
    OMBREL_WV2_METHOD(get_WindowFeatures)(ICoreWebView2WindowFeatures** features) = 0;
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
    static constexpr IID kIid{0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
    OMBREL_WV2_METHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
    static constexpr IID kIid{0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
    OMBREL_WV2_METHOD(get_ProcessFailedKind)(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) = 0;
};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
    static constexpr IID kIid{0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
    OMBREL_WV2_METHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

#undef OMBREL_WV2_METHOD

// The runtime library's export that creates an environment. check_running_instance: join a
// browser process already running on the same user-data folder; runtime_type: which kind of
// runtime the library belongs to (RuntimeType).
using CreateWebViewEnvironmentWithOptionsInternal = HRESULT(STDMETHODCALLTYPE*)(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

inline constexpr char kCreateEnvironmentExport[] = "CreateWebViewEnvironmentWithOptionsInternal";
inline constexpr char kRuntimeFolderVariable[] = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr char kRuntimeClientStateKey[] =
    "Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr char kRuntimeClientKey[] =
    "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr char kRuntimeLibrary[] = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";
// The oldest runtime that the loader accepts; earlier ones lack the interfaces above.
inline constexpr char kMinimumRuntimeVersion[] = "86.0.616.0";

// The export's runtime_type: a runtime that Edge Update installed and keeps current, or one
// of a fixed version in a folder the application chose.
enum class RuntimeType : int { Installed = 0, FixedVersion = 1 };

// What the runtime's lookup reads: the folder variable's value, the program's own folder
// (a relative folder variable is taken from there, as the loader takes it), the registry's
// text values and whether a file exists.
struct RuntimeLookup {
    std::optional<std::string> folder_variable;
    std::filesystem::path program_dir;
    std::function<std::optional<std::string>(RegRoot root, const std::string& key, const std::string& name)> read;
    std::function<bool(const std::filesystem::path&)> is_file;
};

// A runtime found: its library, its kind, and what named it (the variable, or the registry
// key and its values), for the log.
struct FoundRuntime {
    std::filesystem::path library;
    RuntimeType type = RuntimeType::Installed;
    std::string source;
};

// The runtime library of the first of these that has one: the folder variable (a runtime
// of a fixed version, whatever its folder is called); then the version folder of the
// ClientState keys; then the Clients keys' location and version. The registry is read per
// user, then per machine (the 32-bit updater's entries under WOW6432Node first); a recorded
// version must be at least kMinimumRuntimeVersion ("0.0.0.0" marks an uninstalled one).
std::optional<FoundRuntime> find_runtime_library(const RuntimeLookup& lookup);

}  // namespace ombrel::platform::webview2
