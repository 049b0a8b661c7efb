// The client program file under Wine: its resources, and `ombrel.exe --no-window` serving
// the page transport.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "core/local_ports.h"
#include "ombrel/common/semver.h"
#include "ombrel/platform/icon_resource.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/process.h"
#include "ombrel/platform/registry.h"
#include "shell/app_context.h"
#include "store/settings_file.h"
#include "subscription/storage.h"
#include "support/core_dirs.h"
#include "support/page_client.h"
#include "support/proxy_registry.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace ombrel {
namespace {

// Reads a string from the one StringFileInfo block named in path; a missing value or block gives
// an empty string.
std::wstring version_text(const std::vector<char>& info, const wchar_t* name) {
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    wchar_t* value = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &size) || !value) return {};
    return value;
}

TEST(ClientProgram, CarriesItsVersionIconAndManifestResources) {
    std::wstring exe = test::client_exe().wstring();
    // A size of 0 means the program carries no version resource.
    DWORD size = GetFileVersionInfoSizeW(exe.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    // The root query "\\" gives the fixed VS_FIXEDFILEINFO block.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
    // The version the manifest, the snapshot and the user agent read.
    EXPECT_EQ(shell::kAppVersion, "0.2.11");
    auto version = parse_semver(shell::kAppVersion);
    ASSERT_TRUE(version) << version.error();
    const std::wstring wanted(shell::kAppVersion.begin(), shell::kAppVersion.end());
    // The major version goes in the high word and the minor in the low word, with the patch in the
    // high word of the low half. For 0.2.11, MS is 0x00000002 and LS is 0x000B0000.
    const DWORD high = MAKELONG(version->minor, version->major), low = MAKELONG(0, version->patch);
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);
    EXPECT_EQ(version_text(info, L"CompanyName"), L"Ombrel");
    EXPECT_EQ(version_text(info, L"FileDescription"), L"Ombrel");
    EXPECT_EQ(version_text(info, L"FileVersion"), wanted);
    EXPECT_EQ(version_text(info, L"ProductName"), L"Ombrel");
    EXPECT_EQ(version_text(info, L"ProductVersion"), wanted);
    EXPECT_FALSE(version_text(info, L"LegalCopyright").empty());

    // Mapped for its resources only, so none of the program's code runs.
    HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    // The icon group 32512: 13 images of 32 bits, each stored as PNG.
    HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(32512), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    auto* dir = static_cast<const BYTE*>(LockResource(LoadResource(module, group)));
    ASSERT_NE(dir, nullptr);
    // The group directory holds three WORDs (reserved, type, count); the count sits at byte 4.
    WORD count = *reinterpret_cast<const WORD*>(dir + 4);
    EXPECT_EQ(count, 13);
    std::vector<int> sizes;
    for (WORD i = 0; i < count; ++i) {
        const BYTE* entry = dir + 6 + i * 14;  // GRPICONDIRENTRY
        // A width byte of 0 stands for 256 in the icon format.
        sizes.push_back(entry[0] == 0 ? 256 : entry[0]);
        EXPECT_EQ(*reinterpret_cast<const WORD*>(entry + 6), 32);  // bits per pixel
        // The entry's last WORD, at byte 12, is the id of the RT_ICON resource that holds the
        // image.
        WORD id = *reinterpret_cast<const WORD*>(entry + 12);
        HRSRC image = FindResourceW(module, MAKEINTRESOURCEW(id), RT_ICON);
        ASSERT_NE(image, nullptr);
        auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, image)));
        // Each image's bytes must start with the PNG signature.
        EXPECT_EQ(std::string(bytes, 4), "\x89PNG");
    }
    // The sizes must appear in this order in the directory as well.
    EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 60, 64, 72, 80, 96, 128, 256}));

    // Resource type 24 is RT_MANIFEST; id 1 is the manifest for a program.
    HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(manifest, nullptr);
    std::string text(static_cast<const char*>(LockResource(LoadResource(module, manifest))),
                     SizeofResource(module, manifest));
    EXPECT_NE(text.find("Microsoft.Windows.Common-Controls"), std::string::npos);
    EXPECT_NE(text.find("version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(text.find("processorArchitecture=\"*\""), std::string::npos);
    FreeLibrary(module);

    // The window icon: that resource at the system's icon size, as RGBA.
    auto icon = platform::load_icon_resource(32512, test::client_exe());
    ASSERT_TRUE(icon) << icon.error();
    // When the system reports an icon width below 1, a width of 32 is expected.
    int expected = GetSystemMetrics(SM_CXICON) < 1 ? 32 : GetSystemMetrics(SM_CXICON);
    EXPECT_EQ(icon->width, static_cast<std::uint32_t>(expected));
    // Four bytes per pixel; for example, a 32 by 32 icon has 4096 bytes.
    EXPECT_EQ(icon->rgba.size(), std::size_t{icon->width} * icon->height * 4);
}

// The first line the client writes ("page: {address}"), without its line end; the client is
// killed when none comes within 30 s.
std::string first_line_of(platform::Process& child) {
    // The reading runs on another thread, so that wait_for can give up after 30 s.
    auto out = child.take_stdout();
    auto line = std::async(std::launch::async, [&] {
        std::string text;
        char buffer[512];
        while (text.find('\n') == std::string::npos) {
            auto n = out->read_some(buffer);
            // A read error or an end of output stops the loop and keeps whatever text came so far.
            if (!n || *n == 0) break;
            text.append(buffer, *n);
        }
        // Without any newline, the whole text is returned.
        return text.substr(0, text.find('\n'));
    });
    // Killing the client ends its output, so the reading task can finish and get does not wait
    // forever.
    if (line.wait_for(std::chrono::seconds(30)) != std::future_status::ready) (void)child.kill();
    std::string first = line.get();
    // Drops the '\r' of a CRLF line end.
    if (!first.empty() && first.back() == '\r') first.pop_back();
    return first;
}

// The client builds its tray icon at start, also without a window: this runs on a desktop.
TEST(ClientProgramOnDesktop, WithoutAWindowItPrintsThePageUrlAndServesThePage) {
    test::Sandbox box;
    platform::ProcessOptions options;
    options.program = test::client_exe();
    options.args = {"--no-window"};
    options.stdout_mode = platform::StdioMode::pipe;
    // Nothing leaves loopback: the feed and the outside addresses lead where nothing listens.
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/";
    // Points APPDATA at the sandbox, so the client's settings and data stay inside it.
    options.env = {{"APPDATA", box.path().string()},
                   {"OMBREL_UPDATE_URL", nowhere},
                   {"OMBREL_CONNECTIVITY_URL", nowhere},
                   {"OMBREL_IP_INFO_URL", nowhere},
                   {"OMBREL_IP_INFO_FALLBACK_URL", nowhere}};
    auto child = platform::Process::spawn(options);
    ASSERT_TRUE(child) << child.error();
    std::string first = first_line_of(*child);
    ASSERT_TRUE(first.starts_with("page: http://127.0.0.1:")) << first;
    std::string url = first.substr(6);
    auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17)));

    std::string cookie = test::page_cookie(port, url);
    auto page = test::page_request(port, "GET", "/", test::page_headers(port, cookie));
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("ombrelHost"), std::string::npos);
    test::PageSocket socket(port, test::page_headers(port, cookie));
    socket.send({{"id", 1}, {"op", "invoke"}, {"name", "get_state"}});
    auto reply = socket.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["value"]["version"], "0.2.11");
    // A fresh data folder has no subscription, so "sub" is null.
    EXPECT_TRUE((*reply)["value"]["sub"].is_null());
    socket.close();
    (void)child->kill();
    (void)child->wait_for(std::chrono::seconds(5));
}

// Signing out, restarting or shutting down while connected in proxy mode: the client gives
// the user's proxy back, saves its settings and logs its exit before it answers the end of
// the session, since Windows may end it as soon as it has answered. Runs on a desktop (the
// client builds its tray icon at start) with the fake core, whose SOCKS inbound answers every
// probe, beside a copy of the client.
class SessionEndOnDesktop : public test::ProxyRegistryTest {
  protected:
    SessionEndOnDesktop() {
        // The real roaming folder of the client. It is removed first so this test starts without
        // earlier data.
        data_dir = platform::roaming_data_dir(shell::kAppIdentifier).value();
        std::filesystem::remove_all(data_dir);
    }
    ~SessionEndOnDesktop() override {
        if (child) (void)child->kill();
        std::error_code ignored;
        std::filesystem::remove_all(data_dir, ignored);  // the other client tests start afresh
    }

    // The windows of the child's process with that class.
    std::vector<HWND> windows_of(const wchar_t* class_name) const {
        // Passed to the callback through LPARAM, because a callback converted to a function
        // pointer cannot capture.
        struct Search {
            DWORD pid;
            const wchar_t* class_name;
            std::vector<HWND> found;
        } search{child->pid(), class_name, {}};
        EnumWindows(
            [](HWND hwnd, LPARAM lp) -> BOOL {
                auto* s = reinterpret_cast<Search*>(lp);
                DWORD pid = 0;
                GetWindowThreadProcessId(hwnd, &pid);
                wchar_t name[64] = {};
                // Class names are read into 64 chars at most.
                GetClassNameW(hwnd, name, 64);
                if (pid == s->pid && std::wstring(name) == s->class_name) s->found.push_back(hwnd);
                // TRUE keeps the enumeration going through every top-level window.
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    std::filesystem::path data_dir;
    std::optional<platform::Process> child;
};

TEST_F(SessionEndOnDesktop, TheClientGivesTheSystemBackBeforeItAnswers) {
    // The user's own proxy, which the client must put back. A nullopt stands for a value that is
    // absent.
    const Values user = {{"ProxyEnable", platform::reg_dword(1)},
                         {"ProxyServer", platform::reg_string("10.9.8.7:3128")},
                         {"ProxyOverride", platform::reg_string("<local>")},
                         {"AutoConfigURL", std::nullopt}};
    put(user);

    // The client's copy, its core beside it, a subscription of one server and its settings.
    const auto app = box / "app";
    std::filesystem::create_directories(app);
    // The client runs from a copy beside its fake core in app/xray.
    test::install_program(test::client_exe(), app / "ombrel.exe");
    test::fake_core_dir(box, json::Value::object({{"socks_204", true}}), "app/xray");
    store::Subscription sub;
    sub.url = "https://panel.example/sub/s";
    store::Server server;
    server.id = "0123456789ab";
    server.remark = server.name = "Berlin";
    server.country = "DE";
    server.protocol = "vless";
    server.outbound = json::CompactValue(json::Value::object({{"protocol", "vless"}, {"settings", json::Value::object()}}));
    sub.servers = {server};
    std::filesystem::create_directories(data_dir);
    subscription::save_subscription(data_dir, sub);
    store::Settings settings = store::default_settings();
    settings.lang = "en";
    // Free ports for the client's SOCKS and HTTP inbounds.
    settings.socks_port = core::pick_free_port();
    settings.http_port = core::pick_free_port();
    store::save_settings(data_dir, settings);

    platform::ProcessOptions options;
    options.program = app / "ombrel.exe";
    options.args = {"--no-window"};
    options.stdout_mode = platform::StdioMode::pipe;
    const std::string port = std::to_string(test::unused_loopback_port());
    const std::string nowhere = "https://127.0.0.1:" + port + "/";
    options.env = {{"OMBREL_UPDATE_URL", nowhere},
                   {"OMBREL_CONNECTIVITY_URL", "http://127.0.0.1:" + port + "/generate_204"},
                   {"OMBREL_IP_INFO_URL", nowhere},
                   {"OMBREL_IP_INFO_FALLBACK_URL", nowhere},
                   {"OMBREL_DIRECT_ENDPOINTS", "127.0.0.1:" + port}};
    auto started = platform::Process::spawn(options);
    ASSERT_TRUE(started) << started.error();
    child.emplace(std::move(*started));
    const std::string first = first_line_of(*child);
    ASSERT_TRUE(first.starts_with("page: http://127.0.0.1:")) << first;
    const std::string url = first.substr(6);
    const auto page_port = static_cast<std::uint16_t>(std::stoi(url.substr(17)));
    test::PageSocket socket(page_port, test::page_headers(page_port, test::page_cookie(page_port, url)));
    socket.send({{"id", 1}, {"op", "invoke"}, {"name", "connect"},
                 {"args", {{"serverId", server.id}, {"group", nullptr}}}});
    std::optional<json::Value> reply;
    // Tries up to 50 receives of 1 s each, skipping messages that have no "id" until the connect
    // reply comes.
    for (int i = 0; i < 50 && !(reply && reply->contains("id")); ++i) reply = socket.receive(std::chrono::seconds(1));
    ASSERT_TRUE(reply && (*reply)["ok"] == true) << (reply ? json::to_compact(*reply) : "no reply");
    const std::string ours = "127.0.0.1:" + std::to_string(settings.http_port);
    // Connected in proxy mode, the system proxy now points to the client's HTTP port.
    EXPECT_EQ(now()["ProxyServer"], platform::reg_string(ours));

    std::vector<HWND> windows;
    // Waits for the client's tray window, which receives the session-end messages.
    ASSERT_TRUE(test::wait_for([&] { return !(windows = windows_of(L"OmbrelTrayWindow")).empty(); }));
    DWORD_PTR agreed = 0;
    // The client must agree that the logoff may go ahead.
    ASSERT_TRUE(SendMessageTimeoutW(windows[0], WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                                    SMTO_ABORTIFHUNG, 5000, &agreed));
    EXPECT_EQ(agreed, static_cast<DWORD_PTR>(TRUE));
    DWORD_PTR ignored = 0;
    // wParam TRUE says the session really ends. The 60 s limit gives the client time to restore
    // the proxy and save before it answers.
    ASSERT_TRUE(SendMessageTimeoutW(windows[0], WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                    SMTO_ABORTIFHUNG, 60000, &ignored));

    // Answered: everything is back already.
    EXPECT_EQ(now(), user);
    // The stored proxy backup is cleared once the proxy has been given back.
    EXPECT_FALSE(store::load_settings(data_dir).proxy_backup);
    std::ifstream log(data_dir / "ombrel.log", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[app] system proxy: previous proxy restored"), std::string::npos) << text;
    EXPECT_NE(text.find("[app] exit"), std::string::npos) << text;
    // And the client ends.
    auto ended = child->wait_for(std::chrono::seconds(20));
    // The wait's result must hold the exit code, so the client ended by itself within 20 s.
    EXPECT_TRUE(ended && ended->has_value());
}

}  // namespace
}  // namespace ombrel
