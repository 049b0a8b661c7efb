// The client program file under Wine: its resources, and `ombrel.exe --no-window` serving
// the page transport.
#include <gtest/gtest.h>
#include <windows.h>

#include <future>
#include <string>

#include "ombrel/platform/icon_resource.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/process.h"
#include "support/page_client.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace ombrel {
namespace {

std::wstring version_text(const std::vector<char>& info, const wchar_t* name) {
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    wchar_t* value = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &size) || !value) return {};
    return value;
}

TEST(ClientProgram, CarriesItsVersionIconAndManifestResources) {
    std::wstring exe = test::client_exe().wstring();
    DWORD size = GetFileVersionInfoSizeW(exe.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(2, 0));    // 0.2
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 11));   // 11.0
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(2, 0));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 11));
    EXPECT_EQ(version_text(info, L"CompanyName"), L"Ombrel");
    EXPECT_EQ(version_text(info, L"FileDescription"), L"Ombrel");
    EXPECT_EQ(version_text(info, L"FileVersion"), L"0.2.11");
    EXPECT_EQ(version_text(info, L"ProductName"), L"Ombrel");
    EXPECT_EQ(version_text(info, L"ProductVersion"), L"0.2.11");
    EXPECT_FALSE(version_text(info, L"LegalCopyright").empty());

    HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    // The icon group 32512: 13 images of 32 bits, each stored as PNG.
    HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(32512), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    auto* dir = static_cast<const BYTE*>(LockResource(LoadResource(module, group)));
    ASSERT_NE(dir, nullptr);
    WORD count = *reinterpret_cast<const WORD*>(dir + 4);
    EXPECT_EQ(count, 13);
    std::vector<int> sizes;
    for (WORD i = 0; i < count; ++i) {
        const BYTE* entry = dir + 6 + i * 14;  // GRPICONDIRENTRY
        sizes.push_back(entry[0] == 0 ? 256 : entry[0]);
        EXPECT_EQ(*reinterpret_cast<const WORD*>(entry + 6), 32);  // bits per pixel
        WORD id = *reinterpret_cast<const WORD*>(entry + 12);
        HRSRC image = FindResourceW(module, MAKEINTRESOURCEW(id), RT_ICON);
        ASSERT_NE(image, nullptr);
        auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, image)));
        EXPECT_EQ(std::string(bytes, 4), "\x89PNG");
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 60, 64, 72, 80, 96, 128, 256}));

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
    int expected = GetSystemMetrics(SM_CXICON) < 1 ? 32 : GetSystemMetrics(SM_CXICON);
    EXPECT_EQ(icon->width, static_cast<std::uint32_t>(expected));
    EXPECT_EQ(icon->rgba.size(), std::size_t{icon->width} * icon->height * 4);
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
    options.env = {{"APPDATA", box.path().string()},
                   {"OMBREL_UPDATE_URL", nowhere},
                   {"OMBREL_CONNECTIVITY_URL", nowhere},
                   {"OMBREL_IP_INFO_URL", nowhere},
                   {"OMBREL_IP_INFO_FALLBACK_URL", nowhere}};
    auto child = platform::Process::spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    auto line = std::async(std::launch::async, [&] {
        std::string text;
        char buffer[512];
        while (text.find('\n') == std::string::npos) {
            auto n = out->read_some(buffer);
            if (!n || *n == 0) break;
            text.append(buffer, *n);
        }
        return text.substr(0, text.find('\n'));
    });
    if (line.wait_for(std::chrono::seconds(30)) != std::future_status::ready) (void)child->kill();
    std::string first = line.get();
    if (!first.empty() && first.back() == '\r') first.pop_back();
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
    EXPECT_TRUE((*reply)["value"]["sub"].is_null());
    socket.close();
    (void)child->kill();
    (void)child->wait_for(std::chrono::seconds(5));
}

}  // namespace
}  // namespace ombrel
