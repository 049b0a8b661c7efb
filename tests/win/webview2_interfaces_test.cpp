// The WebView2 interfaces as declared (webview2_win.h) against Microsoft's public reference:
// each interface id, and the vtable slot of each method the client calls or the stand-in
// runtime implements for it. A method declared out of place shifts every slot after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ombrel/platform/webview2_win.h"

namespace ombrel::platform::webview2 {
namespace {

std::string iid_text(const IID& iid) {
    char text[40];
    std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(iid.Data1), iid.Data2, iid.Data3, iid.Data4[0], iid.Data4[1],
                  iid.Data4[2], iid.Data4[3], iid.Data4[4], iid.Data4[5], iid.Data4[6], iid.Data4[7]);
    return text;
}

// The vtable slot of a virtual method (0, 1, 2 are IUnknown's), from its member pointer: in
// the Itanium C++ ABI that GCC uses on both targets, a pointer to a virtual member function
// holds one more than the method's byte offset in the vtable.
template <class M>
std::size_t slot(M method) {
    static_assert(sizeof(M) == 2 * sizeof(std::uintptr_t));
    std::uintptr_t raw[2];
    std::memcpy(raw, &method, sizeof raw);
    return (raw[0] - 1) / sizeof(void*);
}

TEST(WebView2Interfaces, IdsMatchThePublicReference) {
    const struct {
        const char* name;
        const IID& iid;
        const char* reference;
    } ids[] = {
        {"ICoreWebView2EnvironmentOptions", ICoreWebView2EnvironmentOptions::kIid, "2fde08a8-1e9a-4766-8c05-95a9ceb9d1c5"},
        {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler",
         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::kIid, "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d"},
        {"ICoreWebView2Environment", ICoreWebView2Environment::kIid, "b96d755e-0319-4e92-a296-23436f46a1fc"},
        {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler",
         ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::kIid, "6c4819f3-c9b7-4260-8127-c9f5bde7f68c"},
        {"ICoreWebView2Controller", ICoreWebView2Controller::kIid, "4d00c0d1-9434-4eb6-8078-8697a560334f"},
        {"ICoreWebView2Controller2", ICoreWebView2Controller2::kIid, "c979903e-d4ca-4228-92eb-47ee3fa96eab"},
        {"ICoreWebView2", ICoreWebView2::kIid, "76eceacb-0462-4d94-ac83-423a6793775e"},
        {"ICoreWebView2Settings", ICoreWebView2Settings::kIid, "e562e4f0-d7fa-43ac-8d71-c05150499f00"},
        {"ICoreWebView2Settings2", ICoreWebView2Settings2::kIid, "ee9a0f68-f46c-4e32-ac23-ef8cac224d2a"},
        {"ICoreWebView2Settings3", ICoreWebView2Settings3::kIid, "fdb5ab74-af33-4854-84f0-0a631deb5eba"},
        {"ICoreWebView2Settings4", ICoreWebView2Settings4::kIid, "cb56846c-4168-4d53-b04f-03b6d6796ff2"},
        {"ICoreWebView2Settings5", ICoreWebView2Settings5::kIid, "183e7052-1d03-43a0-ab99-98e043b66b39"},
        {"ICoreWebView2Settings6", ICoreWebView2Settings6::kIid, "11cb3acd-9bc8-43b8-83bf-f40753714f87"},
        {"ICoreWebView2NavigationStartingEventArgs", ICoreWebView2NavigationStartingEventArgs::kIid,
         "5b495469-e119-438a-9b18-7604f25f2e49"},
        {"ICoreWebView2NavigationStartingEventHandler", ICoreWebView2NavigationStartingEventHandler::kIid,
         "9adbe429-f36d-432b-9ddc-f8881fbd76e3"},
        {"ICoreWebView2NewWindowRequestedEventArgs", ICoreWebView2NewWindowRequestedEventArgs::kIid,
         "34acb11c-fc37-4418-9132-f9c21d1eafb9"},
        {"ICoreWebView2NewWindowRequestedEventHandler", ICoreWebView2NewWindowRequestedEventHandler::kIid,
         "d4c185fe-c81c-4989-97af-2d3fa7ab5651"},
        {"ICoreWebView2ProcessFailedEventArgs", ICoreWebView2ProcessFailedEventArgs::kIid,
         "8155a9a4-1474-4a86-8cae-151b0fa6b8ca"},
        {"ICoreWebView2ProcessFailedEventHandler", ICoreWebView2ProcessFailedEventHandler::kIid,
         "79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1"},
    };
    for (const auto& id : ids) EXPECT_EQ(iid_text(id.iid), id.reference) << id.name;
}

TEST(WebView2Interfaces, MethodsSitInTheReferencesVtableSlots) {
    const struct {
        const char* method;
        std::size_t declared, reference;
    } slots[] = {
        {"EnvironmentOptions::get_AdditionalBrowserArguments", slot(&ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments), 3},
        {"EnvironmentOptions::get_Language", slot(&ICoreWebView2EnvironmentOptions::get_Language), 5},
        {"EnvironmentOptions::get_TargetCompatibleBrowserVersion", slot(&ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion), 7},
        {"EnvironmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount", slot(&ICoreWebView2EnvironmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount), 10},
        {"EnvironmentCompletedHandler::Invoke", slot(&ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::Invoke), 3},
        {"Environment::CreateCoreWebView2Controller", slot(&ICoreWebView2Environment::CreateCoreWebView2Controller), 3},
        {"Environment::get_BrowserVersionString", slot(&ICoreWebView2Environment::get_BrowserVersionString), 5},
        {"ControllerCompletedHandler::Invoke", slot(&ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::Invoke), 3},
        {"Controller::put_IsVisible", slot(&ICoreWebView2Controller::put_IsVisible), 4},
        {"Controller::put_Bounds", slot(&ICoreWebView2Controller::put_Bounds), 6},
        {"Controller::MoveFocus", slot(&ICoreWebView2Controller::MoveFocus), 12},
        {"Controller::NotifyParentWindowPositionChanged", slot(&ICoreWebView2Controller::NotifyParentWindowPositionChanged), 23},
        {"Controller::Close", slot(&ICoreWebView2Controller::Close), 24},
        {"Controller::get_CoreWebView2", slot(&ICoreWebView2Controller::get_CoreWebView2), 25},
        {"Controller2::put_DefaultBackgroundColor", slot(&ICoreWebView2Controller2::put_DefaultBackgroundColor), 27},
        {"ICoreWebView2::get_Settings", slot(&ICoreWebView2::get_Settings), 3},
        {"ICoreWebView2::Navigate", slot(&ICoreWebView2::Navigate), 5},
        {"ICoreWebView2::add_NavigationStarting", slot(&ICoreWebView2::add_NavigationStarting), 7},
        {"ICoreWebView2::add_ProcessFailed", slot(&ICoreWebView2::add_ProcessFailed), 25},
        {"ICoreWebView2::get_BrowserProcessId", slot(&ICoreWebView2::get_BrowserProcessId), 37},
        {"ICoreWebView2::add_NewWindowRequested", slot(&ICoreWebView2::add_NewWindowRequested), 44},
        {"ICoreWebView2::remove_WindowCloseRequested", slot(&ICoreWebView2::remove_WindowCloseRequested), 60},
        {"Settings::put_IsStatusBarEnabled", slot(&ICoreWebView2Settings::put_IsStatusBarEnabled), 10},
        {"Settings::put_AreDevToolsEnabled", slot(&ICoreWebView2Settings::put_AreDevToolsEnabled), 12},
        {"Settings::put_AreDefaultContextMenusEnabled", slot(&ICoreWebView2Settings::put_AreDefaultContextMenusEnabled), 14},
        {"Settings::put_IsZoomControlEnabled", slot(&ICoreWebView2Settings::put_IsZoomControlEnabled), 18},
        {"Settings::put_IsBuiltInErrorPageEnabled", slot(&ICoreWebView2Settings::put_IsBuiltInErrorPageEnabled), 20},
        {"Settings2::put_UserAgent", slot(&ICoreWebView2Settings2::put_UserAgent), 22},
        {"Settings3::put_AreBrowserAcceleratorKeysEnabled", slot(&ICoreWebView2Settings3::put_AreBrowserAcceleratorKeysEnabled), 24},
        {"Settings4::put_IsGeneralAutofillEnabled", slot(&ICoreWebView2Settings4::put_IsGeneralAutofillEnabled), 28},
        {"Settings5::put_IsPinchZoomEnabled", slot(&ICoreWebView2Settings5::put_IsPinchZoomEnabled), 30},
        {"Settings6::put_IsSwipeNavigationEnabled", slot(&ICoreWebView2Settings6::put_IsSwipeNavigationEnabled), 32},
        {"NavigationStartingEventArgs::get_Uri", slot(&ICoreWebView2NavigationStartingEventArgs::get_Uri), 3},
        {"NavigationStartingEventArgs::put_Cancel", slot(&ICoreWebView2NavigationStartingEventArgs::put_Cancel), 8},
        {"NavigationStartingEventHandler::Invoke", slot(&ICoreWebView2NavigationStartingEventHandler::Invoke), 3},
        {"NewWindowRequestedEventArgs::get_Uri", slot(&ICoreWebView2NewWindowRequestedEventArgs::get_Uri), 3},
        {"NewWindowRequestedEventArgs::put_Handled", slot(&ICoreWebView2NewWindowRequestedEventArgs::put_Handled), 6},
        {"NewWindowRequestedEventHandler::Invoke", slot(&ICoreWebView2NewWindowRequestedEventHandler::Invoke), 3},
        {"ProcessFailedEventArgs::get_ProcessFailedKind", slot(&ICoreWebView2ProcessFailedEventArgs::get_ProcessFailedKind), 3},
        {"ProcessFailedEventHandler::Invoke", slot(&ICoreWebView2ProcessFailedEventHandler::Invoke), 3},
    };
    for (const auto& s : slots) EXPECT_EQ(s.declared, s.reference) << s.method;
}

}  // namespace
}  // namespace ombrel::platform::webview2
