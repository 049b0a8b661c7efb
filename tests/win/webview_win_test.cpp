// The Windows window under Wine, which has no WebView2 runtime: the window's own parts, the
// runtime's lookup in the registry, and the view over a stand-in runtime library built by
// the tests (tests/webview_stand_in) that records what the client asks of it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/platform/paths.h"
#include "ombrel/platform/registry.h"
#include "ombrel/platform/webview.h"
#include "ombrel/platform/webview2_win.h"
#include "shell/browser_window.h"
#include "support/sandbox.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using platform::RegKey;
using platform::RegRoot;

const std::string kPerUser = std::string("Software\\") + platform::webview2::kRuntimeClientKey;
const std::string kPerMachine = std::string("SOFTWARE\\WOW6432Node\\") + platform::webview2::kRuntimeClientKey;
const std::string kPerMachineState =
    std::string("SOFTWARE\\WOW6432Node\\") + platform::webview2::kRuntimeClientStateKey;
constexpr char kPage[] = "http://127.0.0.1:8080/?token=secret";

// A runtime "installed" in a sandbox: the stand-in library in a version folder that a
// registry entry names. The entries are removed again.
class Runtime {
  public:
    explicit Runtime(const std::filesystem::path& root) : root_(root) {}
    ~Runtime() {
        (void)RegKey::remove_tree(RegRoot::CurrentUser, kPerUser);
        (void)RegKey::remove_tree(RegRoot::LocalMachine, kPerMachine);
        (void)RegKey::remove_tree(RegRoot::LocalMachine, kPerMachineState);
    }

    // The library under `location`\`version`\EBWebView\x64, unless `library` is false.
    std::filesystem::path install(const std::string& version, bool library = true) {
        auto folder = root_ / "Application" / version / "EBWebView" / "x64";
        std::filesystem::create_directories(folder);
        auto path = folder / "EmbeddedBrowserWebView.dll";
        if (library)
            std::filesystem::copy_file(test::fakes_dir() / "EmbeddedBrowserWebView.dll", path,
                                       std::filesystem::copy_options::overwrite_existing);
        return path;
    }
    void record(RegRoot root, const std::string& key, const std::optional<std::string>& version,
                bool location = true) {
        auto k = RegKey::create(root, key);
        ASSERT_TRUE(k) << k.error();
        if (version) {
            ASSERT_TRUE(k->set("pv", platform::reg_string(*version)));
        }
        if (location) {
            ASSERT_TRUE(k->set("location", platform::reg_string(platform::path_to_utf8(root_ / "Application"))));
        }
    }

    // The updater's client state: the version folder alone.
    void record_state(RegRoot root, const std::string& key, const std::string& version) {
        auto k = RegKey::create(root, key);
        ASSERT_TRUE(k) << k.error();
        ASSERT_TRUE(k->set("EBWebView", platform::reg_string(platform::path_to_utf8(root_ / "Application" / version))));
    }

  private:
    std::filesystem::path root_;
};

TEST(WebViewRuntime, IsFoundAsThePublicLoaderFindsIt) {
    struct Case {
        const char* name;
        RegRoot root;
        std::string key;
        std::optional<std::string> version;
        bool location, library, found;
    };
    const Case cases[] = {
        {"per user", RegRoot::CurrentUser, kPerUser, "120.0.2210.91", true, true, true},
        {"per machine, 32-bit updater's view", RegRoot::LocalMachine, kPerMachine, "120.0.2210.91", true, true, true},
        {"no version", RegRoot::CurrentUser, kPerUser, std::nullopt, true, true, false},
        {"uninstalled", RegRoot::CurrentUser, kPerUser, "0.0.0.0", true, true, false},
        {"older than the loader accepts", RegRoot::CurrentUser, kPerUser, "85.0.564.70", true, true, false},
        {"not a version", RegRoot::CurrentUser, kPerUser, "120.0.2210", true, true, false},
        {"no folder", RegRoot::CurrentUser, kPerUser, "120.0.2210.91", false, true, false},
        {"library missing", RegRoot::CurrentUser, kPerUser, "120.0.2210.91", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Sandbox box;
        Runtime runtime(box.path());
        auto library = runtime.install(c.version.value_or("1.0.0.0"), c.library);
        runtime.record(c.root, c.key, c.version, c.location);
        auto found = platform::WebView::find_runtime();
        if (c.found) {
            ASSERT_TRUE(found) << found.error();
            EXPECT_TRUE(std::filesystem::equivalent(*found, library));
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), "the Microsoft Edge WebView2 Runtime is not installed");
        }
    }
}

// The system's registry and environment behind the lookup: a runtime the per-machine client
// state alone names, then a folder of a fixed version that the environment names.
TEST(WebViewRuntime, IsFoundThroughTheClientStateAndTheFolderVariable) {
    test::Sandbox box;
    Runtime runtime(box.path());
    auto library = runtime.install("121.0.2277.83");
    runtime.record_state(RegRoot::LocalMachine, kPerMachineState, "121.0.2277.83");
    runtime.record(RegRoot::LocalMachine, kPerMachine, "121.0.2277.83", /*location=*/false);
    auto found = platform::WebView::find_runtime();
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(std::filesystem::equivalent(*found, library));

    auto fixed = box.path() / "Microsoft.WebView2.FixedVersionRuntime.119.0.2151.97.x64";
    std::filesystem::create_directories(fixed / "EBWebView" / "x64");
    std::filesystem::copy_file(library, fixed / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed.c_str());
    found = platform::WebView::find_runtime();
    SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(std::filesystem::equivalent(*found, fixed / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll"));
}

// The lookup's order over registry tables: what each layout records, where, and which wins.
TEST(WebViewRuntime, FollowsTheLoadersOrderOverTheRegistrysLayouts) {
    using platform::webview2::find_runtime_library;
    using platform::webview2::kRuntimeClientKey;
    using platform::webview2::kRuntimeClientStateKey;
    struct Value {
        RegRoot root;
        std::string key, name, text;
    };
    const std::string user = "Software\\", machine = "SOFTWARE\\WOW6432Node\\", native = "SOFTWARE\\";
    auto state = [&](RegRoot root, const std::string& prefix, std::string folder) {
        return Value{root, prefix + kRuntimeClientStateKey, "EBWebView", std::move(folder)};
    };
    auto client = [&](RegRoot root, const std::string& prefix, std::string name, std::string text) {
        return Value{root, prefix + kRuntimeClientKey, std::move(name), std::move(text)};
    };
    const RegRoot hkcu = RegRoot::CurrentUser, hklm = RegRoot::LocalMachine;
    const std::string dll = "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    const std::string u = "C:\\Users\\me\\EdgeWebView\\Application\\120.0.2210.91";
    const std::string m = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\121.0.2277.83";
    const std::string fixed = "D:\\Microsoft.WebView2.FixedVersionRuntime.119.0.2151.97.x64";
    const std::string program = "C:\\Program Files\\Ombrel";
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        std::vector<Value> registry;
        std::vector<std::string> files;  // the runtime libraries that exist
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"client state per user", {}, {state(hkcu, user, u)}, {u + dll}, u + dll},
        {"client state per machine, no location in clients", {},
         {state(hklm, machine, m), client(hklm, machine, "pv", "121.0.2277.83")}, {m + dll}, m + dll},
        {"clients per user", {},
         {client(hkcu, user, "pv", "120.0.2210.91"), client(hkcu, user, "location", u.substr(0, u.rfind('\\')))},
         {u + dll}, u + dll},
        {"clients per machine", {},
         {client(hklm, machine, "pv", "121.0.2277.83"), client(hklm, machine, "location", m.substr(0, m.rfind('\\')))},
         {m + dll}, m + dll},
        {"clients per machine, 64-bit view", {},
         {client(hklm, native, "pv", "121.0.2277.83"), client(hklm, native, "location", m.substr(0, m.rfind('\\')))},
         {m + dll}, m + dll},
        {"both layouts: client state first", {},
         {client(hkcu, user, "pv", "120.0.2210.91"), client(hkcu, user, "location", u.substr(0, u.rfind('\\'))),
          state(hklm, machine, m)},
         {u + dll, m + dll}, m + dll},
        {"per user before per machine", {}, {state(hklm, machine, m), state(hkcu, user, u)}, {u + dll, m + dll}, u + dll},
        {"client state without its library, then clients", {},
         {state(hkcu, user, u), client(hklm, machine, "pv", "121.0.2277.83"),
          client(hklm, machine, "location", m.substr(0, m.rfind('\\')))},
         {m + dll}, m + dll},
        {"too old", {},
         {state(hkcu, user, "C:\\old\\85.0.564.70"), client(hkcu, user, "pv", "85.0.564.70"),
          client(hkcu, user, "location", "C:\\old")},
         {"C:\\old\\85.0.564.70" + dll}, std::nullopt},
        {"the oldest the loader accepts", {}, {state(hkcu, user, "C:\\rt\\86.0.616.0")}, {"C:\\rt\\86.0.616.0" + dll},
         "C:\\rt\\86.0.616.0" + dll},
        {"uninstalled", {},
         {state(hkcu, user, "C:\\rt\\0.0.0.0"), client(hkcu, user, "pv", "0.0.0.0"), client(hkcu, user, "location", "C:\\rt")},
         {"C:\\rt\\0.0.0.0" + dll}, std::nullopt},
        {"empty", {}, {state(hkcu, user, ""), client(hkcu, user, "pv", ""), client(hkcu, user, "location", "")}, {dll.substr(1)},
         std::nullopt},
        {"the folder variable first", fixed, {state(hkcu, user, u)}, {u + dll, fixed + dll}, fixed + dll},
        {"the folder variable without a runtime", fixed, {state(hkcu, user, u)}, {u + dll}, u + dll},
        {"the folder variable empty", "", {state(hkcu, user, u)}, {u + dll}, u + dll},
        {"the folder variable relative: from the program's folder", "runtime\\fixed", {state(hkcu, user, u)},
         {program + "\\runtime\\fixed" + dll, "runtime\\fixed" + dll, u + dll},
         program + "\\runtime\\fixed" + dll},
        {"the folder variable relative, nothing there", "runtime\\fixed", {state(hkcu, user, u)},
         {"runtime\\fixed" + dll, u + dll}, u + dll},
        {"nothing", {}, {}, {u + dll}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::webview2::RuntimeLookup lookup;
        lookup.folder_variable = c.variable;
        lookup.program_dir = program;
        lookup.read = [&](RegRoot root, const std::string& key, const std::string& name) -> std::optional<std::string> {
            for (const Value& v : c.registry)
                if (v.root == root && v.key == key && v.name == name) return v.text;
            return std::nullopt;
        };
        lookup.is_file = [&](const std::filesystem::path& path) {
            return std::find(c.files.begin(), c.files.end(), platform::path_to_utf8(path)) != c.files.end();
        };
        std::optional<std::string> found;
        if (auto runtime = find_runtime_library(lookup)) found = platform::path_to_utf8(runtime->library);
        EXPECT_EQ(found, c.found);
    }
}

// The stand-in's exports, in the copy of it that the view loaded.
struct StandIn {
    explicit StandIn(const std::filesystem::path& library) : module(GetModuleHandleW(library.c_str())) {}
    template <class F>
    F get(const char* name) const {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    // Nothing when this copy was never loaded.
    std::string record() const { return module ? get<const char* (*)()>("stand_in_record")() : ""; }
    int live_views() const { return get<int (*)()>("stand_in_live_views")(); }
    int navigation(const char* uri) const { return get<int (*)(const char*)>("stand_in_navigation")(uri); }
    int new_window(const char* uri) const { return get<int (*)(const char*)>("stand_in_new_window")(uri); }
    void process_failed(int kind) const { get<void (*)(int)>("stand_in_process_failed")(kind); }
    void fail_starts(HRESULT code, int count) const { get<void (*)(HRESULT, int)>("stand_in_fail_starts")(code, count); }
    bool has(const std::string& line) const { return record().find(line + "\n") != std::string::npos; }
    std::size_t count(const std::string& line) const {
        std::size_t n = 0;
        for (const auto& l : test::split_lines(record())) n += l == line;
        return n;
    }
    HMODULE module;
};

// Records the caption presses the window's thread receives, and keeps them from starting
// the system's move loop (nobody holds a mouse button here).
std::mutex g_presses_mutex;
std::vector<std::pair<HWND, WPARAM>> g_presses;

LRESULT CALLBACK catch_presses(int code, WPARAM wp, LPARAM lp) {
    auto* msg = reinterpret_cast<MSG*>(lp);
    if (code >= 0 && wp == PM_REMOVE && msg->message == WM_NCLBUTTONDOWN) {
        std::lock_guard lock(g_presses_mutex);
        g_presses.emplace_back(msg->hwnd, msg->wParam);
        msg->message = WM_NULL;
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}

class WebViewWindowOnDesktop : public ::testing::Test {
  protected:
    void SetUp() override {
        library = runtime.install("120.0.2210.91");
        runtime.record(RegRoot::CurrentUser, kPerUser, "120.0.2210.91");
    }

    platform::WebViewOptions options() {
        platform::WebViewOptions o;
        o.url = kPage;
        o.data_dir = box.path() / "webview";
        o.on_close_requested = [this] {
            std::lock_guard lock(mutex);
            ++close_requests;
        };
        o.on_leave_page = [this](const std::string& url) {
            std::lock_guard lock(mutex);
            left.push_back(url);
        };
        o.on_gone = [this] {
            std::lock_guard lock(mutex);
            ++gone;
        };
        o.log = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            logged.push_back(line);
        };
        return o;
    }
    // What the stand-in records of a request for an environment in the view's folder, from
    // the runtime in the given folder.
    std::string environment_request(platform::webview2::RuntimeType type,
                                    const std::filesystem::path& runtime_folder) {
        return "create environment 1 " + std::to_string(static_cast<int>(type)) + " " +
               platform::path_to_utf8(box.path() / "webview") + " target " +
               platform::webview2::kMinimumRuntimeVersion + " runtime " +
               platform::path_to_utf8(runtime_folder);
    }
    bool was_logged(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(logged.begin(), logged.end(), line) != logged.end();
    }
    // A copy of what a callback keeps, taken under the lock.
    template <class T>
    T now(const T& kept) {
        std::lock_guard lock(mutex);
        return kept;
    }
    // The window of this process's view.
    static HWND window() { return FindWindowW(L"OmbrelWindow", nullptr); }
    static LRESULT hit(HWND w, int x, int y) {
        RECT r{};
        GetWindowRect(w, &r);
        return SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(r.left + x, r.top + y));
    }
    static POINT min_size(HWND w) {
        MINMAXINFO info{};
        SendMessageW(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
        return info.ptMinTrackSize;
    }

    test::Sandbox box;
    Runtime runtime{box.path()};
    std::filesystem::path library;
    std::mutex mutex;
    int close_requests = 0;
    int gone = 0;
    std::vector<std::string> left, logged;
};

TEST_F(WebViewWindowOnDesktop, IsAFramelessWindowOfItsOwnAroundTheRuntimesView) {
    auto view = platform::WebView::open(options());
    ASSERT_TRUE(view) << view.error();
    StandIn runtime_dll(library);
    HWND w = window();
    ASSERT_NE(w, nullptr);

    // Hidden at creation, its title, its icon on the window and in the taskbar.
    EXPECT_FALSE(IsWindowVisible(w));
    wchar_t title[32] = {};
    GetWindowTextW(w, title, 32);
    EXPECT_STREQ(title, L"Ombrel");
    EXPECT_NE(SendMessageW(w, WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(SendMessageW(w, WM_GETICON, ICON_SMALL, 0), 0);

    // No caption and no border: the whole window is the page's; 1120 by 720 at 96 DPI, and
    // no smaller than 420 by 600.
    RECT frame{}, client{};
    GetWindowRect(w, &frame);
    GetClientRect(w, &client);
    EXPECT_EQ(frame.right - frame.left, 1120);
    EXPECT_EQ(frame.bottom - frame.top, 720);
    EXPECT_EQ(client.right, 1120);
    EXPECT_EQ(client.bottom, 720);
    POINT least = min_size(w);
    EXPECT_EQ(least.x, 420);
    EXPECT_EQ(least.y, 600);

    // The band along the edges resizes; the rest is the page's.
    const struct {
        int x, y;
        LRESULT expected;
    } points[] = {
        {1, 1, HTTOPLEFT},        {560, 1, HTTOP},         {1118, 2, HTTOPRIGHT},   {1, 360, HTLEFT},
        {1116, 360, HTRIGHT},     {2, 718, HTBOTTOMLEFT},  {560, 716, HTBOTTOM},    {1119, 719, HTBOTTOMRIGHT},
        {560, 360, HTCLIENT},     {5, 5, HTCLIENT},        {560, 20, HTCLIENT},
    };
    for (const auto& p : points) EXPECT_EQ(hit(w, p.x, p.y), p.expected) << p.x << "," << p.y;

    // What the runtime was asked: the environment in the client's folder for the oldest
    // runtime the client knows, from the installed runtime the log names, the page's colour,
    // the browser's surfaces off, the view inside the band, and the page.
    const auto installed = library.parent_path().parent_path().parent_path();
    EXPECT_TRUE(runtime_dll.has(environment_request(platform::webview2::RuntimeType::Installed, installed)))
        << runtime_dll.record();
    EXPECT_TRUE(was_logged("WebView2 runtime: installed " + platform::path_to_utf8(library) +
                           " (from HKCU\\" + kPerUser + " location, pv)"))
        << testing::PrintToString(now(logged));
    EXPECT_TRUE(runtime_dll.has("background FF0A0B11"));
    for (const char* setting : {"AreDefaultContextMenusEnabled", "AreDevToolsEnabled", "IsStatusBarEnabled",
                                "IsZoomControlEnabled", "AreBrowserAcceleratorKeysEnabled", "IsPinchZoomEnabled",
                                "IsSwipeNavigationEnabled"})
        EXPECT_TRUE(runtime_dll.has(std::string("setting ") + setting + " 0")) << setting;
    EXPECT_TRUE(runtime_dll.has("bounds 5 5 1115 715"));
    EXPECT_TRUE(runtime_dll.has("visible 0"));
    EXPECT_TRUE(runtime_dll.has(std::string("navigate ") + kPage));

    // Shown and hidden, with the view; resized, the view follows.
    ASSERT_TRUE((*view)->show());
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_TRUE(*(*view)->visible());
    EXPECT_TRUE(runtime_dll.has("visible 1"));
    SetWindowPos(w, nullptr, 0, 0, 800, 640, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_TRUE(runtime_dll.has("bounds 5 5 795 635"));
    ASSERT_TRUE((*view)->hide());
    EXPECT_FALSE(IsWindowVisible(w));
    EXPECT_EQ(runtime_dll.count("visible 0"), 2u);

    // On a screen at 150 %: sizes and the band scale with it, and so do the icons (the ones
    // they replace are destroyed).
    const auto icons = [w] {
        return std::array{reinterpret_cast<HICON>(SendMessageW(w, WM_GETICON, ICON_BIG, 0)),
                          reinterpret_cast<HICON>(SendMessageW(w, WM_GETICON, ICON_SMALL, 0))};
    };
    const auto gone = [](HICON icon) {
        ICONINFO info{};
        if (!GetIconInfo(icon, &info)) return true;
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        return false;
    };
    const auto icons_at_96 = icons();
    RECT suggested{100, 100, 100 + 1200, 100 + 960};
    SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    least = min_size(w);
    EXPECT_EQ(least.x, 630);
    EXPECT_EQ(least.y, 900);
    EXPECT_TRUE(runtime_dll.has("bounds 8 8 1192 952")) << runtime_dll.record();
    EXPECT_EQ(hit(w, 7, 480), HTLEFT);
    EXPECT_EQ(hit(w, 8, 480), HTCLIENT);
    const auto icons_at_144 = icons();
    for (HICON icon : icons_at_96) EXPECT_TRUE(gone(icon));
    for (HICON icon : icons_at_144) EXPECT_FALSE(gone(icon));

    // The user asks the window to close: the owner hears of it, the window stays.
    SendMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(close_requests, 1);
    EXPECT_TRUE(IsWindow(w));

    // Closed (as every hide does a while later), it takes the icons it loaded with it.
    (*view)->close();
    EXPECT_FALSE(IsWindow(w));
    for (HICON icon : icons_at_144) EXPECT_TRUE(gone(icon));
    EXPECT_EQ(runtime_dll.live_views(), 0);
    EXPECT_TRUE(runtime_dll.has("close"));
}

TEST_F(WebViewWindowOnDesktop, AFailedEnvironmentIsAskedForOnceMore) {
    HMODULE loaded = LoadLibraryW(library.c_str());
    StandIn runtime_dll(library);
    const std::string request = environment_request(platform::webview2::RuntimeType::Installed,
                                                    library.parent_path().parent_path().parent_path());
    const struct {
        int failures;
        bool opens;
    } cases[] = {{1, true}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        const std::size_t before = runtime_dll.count(request);
        runtime_dll.fail_starts(E_FAIL, c.failures);
        auto view = platform::WebView::open(options());
        EXPECT_EQ(runtime_dll.count(request) - before, 2u);
        ASSERT_EQ(static_cast<bool>(view), c.opens);
        if (!view) {
            EXPECT_EQ(view.error().rfind("the WebView2 environment failed: ", 0), 0u) << view.error();
        }
    }
    FreeLibrary(loaded);
}

// A folder beside the test program, removed again.
struct FolderBesideTheProgram {
    explicit FolderBesideTheProgram(std::string folder_name)
        : name(std::move(folder_name)), path(platform::program_dir() / name) {}
    ~FolderBesideTheProgram() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string name;
    std::filesystem::path path;
};

// The runtime a program carries, in a folder the variable names relative to the program (the
// working directory is whatever the starter chose): a runtime of a fixed version, which the
// environment is asked for as such; the log says which runtime was taken and from where.
TEST_F(WebViewWindowOnDesktop, TheVariablesFolderIsAFixedVersionBesideTheProgram) {
    (void)RegKey::remove_tree(RegRoot::CurrentUser, kPerUser);  // nothing else to fall back on
    FolderBesideTheProgram fixed("ombrel-test-fixed-runtime-" + std::to_string(GetCurrentProcessId()));
    const auto fixed_library = fixed.path / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
    std::filesystem::create_directories(fixed_library.parent_path());
    std::filesystem::copy_file(library, fixed_library);
    test::ScopedEnv variable(platform::webview2::kRuntimeFolderVariable, fixed.name);

    auto view = platform::WebView::open(options());
    ASSERT_TRUE(view) << view.error();
    StandIn runtime_dll(fixed_library);
    const auto fixed_version = platform::webview2::RuntimeType::FixedVersion;
    EXPECT_TRUE(runtime_dll.has(environment_request(fixed_version, fixed.path))) << runtime_dll.record();
    EXPECT_TRUE(was_logged("WebView2 runtime: fixed version " + platform::path_to_utf8(fixed_library) +
                           " (from WEBVIEW2_BROWSER_EXECUTABLE_FOLDER)"))
        << testing::PrintToString(now(logged));
    // The view keeps its runtime's library for the process's life: let go of this one, so
    // that its folder can go.
    (*view)->close();
    FreeLibrary(runtime_dll.module);
}

TEST_F(WebViewWindowOnDesktop, ThePagesTitleBarDragsAndMaximisesIt) {
    auto view = platform::WebView::open(options());
    ASSERT_TRUE(view) << view.error();
    HWND w = window();
    ASSERT_TRUE((*view)->show());
    HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, catch_presses, nullptr, GetWindowThreadProcessId(w, nullptr));
    ASSERT_NE(hook, nullptr);

    // startDragging: a press on a caption, as the system's own title bar would get.
    ASSERT_TRUE((*view)->start_dragging());
    EXPECT_TRUE(test::wait_for([&] {
        std::lock_guard lock(g_presses_mutex);
        return g_presses.size() == 1;
    }));
    {
        std::lock_guard lock(g_presses_mutex);
        ASSERT_EQ(g_presses.size(), 1u);
        EXPECT_EQ(g_presses[0].first, w);
        EXPECT_EQ(g_presses[0].second, static_cast<WPARAM>(HTCAPTION));
        g_presses.clear();
    }
    UnhookWindowsHookEx(hook);

    // A double press: maximised, with no resize band; again: restored.
    ASSERT_TRUE((*view)->toggle_maximize());
    EXPECT_TRUE(IsZoomed(w));
    EXPECT_EQ(hit(w, 1, 1), HTCLIENT);
    ASSERT_TRUE((*view)->toggle_maximize());
    EXPECT_FALSE(IsZoomed(w));
    ASSERT_TRUE((*view)->minimize());
    EXPECT_TRUE(*(*view)->minimized());
    ASSERT_TRUE((*view)->unminimize());
    EXPECT_FALSE(*(*view)->minimized());
}

TEST_F(WebViewWindowOnDesktop, LinksLeaveThroughTheOwnerAndADeadBrowserIsStartedAgain) {
    auto view = platform::WebView::open(options());
    ASSERT_TRUE(view) << view.error();
    StandIn runtime_dll(library);

    // The page's own origin stays; anything else, and every new window, goes to the owner.
    EXPECT_EQ(runtime_dll.navigation("http://127.0.0.1:8080/?token=secret#list"), 0);
    EXPECT_EQ(runtime_dll.navigation("https://provider.example/renew"), 1);
    EXPECT_EQ(runtime_dll.navigation("http://127.0.0.1:80801/"), 1);
    EXPECT_EQ(runtime_dll.new_window("https://t.me/support"), 1);
    EXPECT_EQ(now(left), (std::vector<std::string>{"https://provider.example/renew", "http://127.0.0.1:80801/",
                                                    "https://t.me/support"}));

    // The browser process dies: a new environment and view, and the page loaded anew.
    runtime_dll.process_failed(platform::webview2::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    EXPECT_TRUE(test::wait_for([&] { return runtime_dll.count(std::string("navigate ") + kPage) == 2; }));
    EXPECT_EQ(runtime_dll.live_views(), 1);
    EXPECT_TRUE(runtime_dll.has("close"));
    // The new view is wired up as the first was.
    EXPECT_EQ(runtime_dll.navigation("https://provider.example/again"), 1);
    EXPECT_TRUE((*view)->running());
    EXPECT_EQ(now(gone), 0);

    // It dies again and cannot be started again: the owner learns it is gone, and its empty
    // window no longer counts as running, so a show makes a new view rather than show it.
    runtime_dll.fail_starts(E_FAIL, 2);  // the restart and its one more request
    runtime_dll.process_failed(platform::webview2::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    ASSERT_TRUE(test::wait_for([&] { return now(gone) == 1; }));
    EXPECT_FALSE((*view)->running());
}

// The main window over the stand-in: closed a little while after it is hidden, made again
// on show; without a runtime, the page goes to the default browser and the owner is told.
// Windows need Wine's desktop: these suites run in its pass under a virtual display.
class MainWindowOnDesktop : public WebViewWindowOnDesktop {
  protected:
    shell::BrowserWindowOptions window_options() {
        shell::BrowserWindowOptions o;
        o.view.data_dir = box.path() / "webview";
        o.hidden_grace = 200ms;
        o.open_external = [this](const std::string& url) {
            std::lock_guard lock(mutex);
            opened.push_back(url);
        };
        o.unavailable = [this](const std::string& reason) {
            std::lock_guard lock(mutex);
            reasons.push_back(reason);
        };
        return o;
    }
    std::vector<std::string> opened, reasons;
};

TEST_F(MainWindowOnDesktop, IsClosedWhileHiddenAndMadeAgainOnShow) {
    shell::BrowserWindow main(window_options());
    main.set_page_url(kPage);
    ASSERT_TRUE(main.show());
    ASSERT_TRUE(test::wait_for([&] { return window() && IsWindowVisible(window()); }));
    StandIn runtime_dll(library);
    EXPECT_EQ(runtime_dll.live_views(), 1);
    EXPECT_TRUE(*main.is_visible());

    ASSERT_TRUE(main.hide());
    EXPECT_FALSE(*main.is_visible());
    EXPECT_TRUE(test::wait_for([&] { return runtime_dll.live_views() == 0 && !window(); }));
    EXPECT_TRUE(runtime_dll.has("close"));

    ASSERT_TRUE(main.show());
    ASSERT_TRUE(test::wait_for([&] { return runtime_dll.count(std::string("navigate ") + kPage) == 2; }));
    EXPECT_TRUE(test::wait_for([&] { return window() && IsWindowVisible(window()); }));
    EXPECT_EQ(runtime_dll.live_views(), 1);

    // A link the page follows leaves through the link opener.
    EXPECT_EQ(runtime_dll.navigation("https://provider.example/renew"), 1);
    EXPECT_TRUE(test::wait_for([&] { return now(opened) == std::vector<std::string>{"https://provider.example/renew"}; }));
    EXPECT_TRUE(now(reasons).empty());
}

TEST_F(MainWindowOnDesktop, WithoutARuntimeThePageOpensInTheDefaultBrowser) {
    // No runtime at all, then one that fails to start.
    (void)RegKey::remove_tree(RegRoot::CurrentUser, kPerUser);
    shell::BrowserWindow main(window_options());
    main.set_page_url(kPage);
    ASSERT_TRUE(main.show());
    ASSERT_TRUE(test::wait_for([&] { return now(reasons).size() == 1; }));
    EXPECT_EQ(now(reasons)[0], "the Microsoft Edge WebView2 Runtime is not installed");
    EXPECT_EQ(now(opened), std::vector<std::string>{kPage});
    EXPECT_FALSE(*main.is_visible());
    EXPECT_FALSE(main.minimize());  // no window to act on

    runtime.record(RegRoot::CurrentUser, kPerUser, "120.0.2210.91");
    HMODULE loaded = LoadLibraryW(library.c_str());
    StandIn(library).fail_starts(E_FAIL, 2);  // the request and the one more
    ASSERT_TRUE(main.show());
    ASSERT_TRUE(test::wait_for([&] { return now(reasons).size() == 2; }));
    EXPECT_EQ(now(reasons)[1].rfind("the WebView2 environment failed", 0), 0u) << now(reasons)[1];
    EXPECT_EQ(now(opened).size(), 2u);
    EXPECT_EQ(window(), nullptr);
    FreeLibrary(loaded);
}

}  // namespace
}  // namespace ombrel
