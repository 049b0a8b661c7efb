// The Windows opener: the shell's open runs beside the caller, and only so many at once.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ombrel/platform/open_url.h"
#include "ombrel/platform/os_error.h"
#include "support/sandbox.h"

namespace ombrel::platform {
namespace {

// A scheme whose handler is the stand-in, registered with a DDE command: for that, the shell
// starts the handler and waits until it is ready for input, which the stand-in never is
// until the test releases it. An open on the caller's thread would hold the call as long.
class HandlerScheme {
  public:
    static constexpr const wchar_t* kKey = L"ombrel-test-opener";

    explicit HandlerScheme(const std::filesystem::path& folder) {
        std::wstring command = L"\"" + (test::fakes_dir() / "fake_url_handler.exe").wstring() +
                               L"\" \"" + folder.wstring() + L"\" \"%1\"";
        set(L"", L"URL Protocol", L"");
        set(L"\\shell\\open\\command", nullptr, command);
        set(L"\\shell\\open\\ddeexec", nullptr, L"[open(\"%1\")]");
    }
    ~HandlerScheme() { RegDeleteTreeW(HKEY_CLASSES_ROOT, kKey); }

  private:
    static void set(const std::wstring& sub, const wchar_t* name, const std::wstring& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (kKey + sub).c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
};

TEST(OpenUrlWin, OpensBesideTheCallerAndOnlySoManyAtOnce) {
    test::Sandbox box;
    HandlerScheme scheme(box.path());
    auto opened = [&] { return test::split_lines(box.read("opened").value_or("")).size(); };

    // The test releases the handlers once the calls have returned; should a call wait on its
    // handler instead, a guard releases them after a while, so that the test ends and fails.
    std::mutex mutex;
    std::condition_variable done;
    bool calls_returned = false;
    std::atomic<bool> released_by_guard{false};
    std::thread guard([&] {
        std::unique_lock lock(mutex);
        if (done.wait_for(lock, std::chrono::seconds(20), [&] { return calls_returned; })) return;
        released_by_guard = true;
        box.write("release", "");
    });

    for (int i = 0; i < 16; ++i) EXPECT_TRUE(open_url("ombrel-test-opener:" + std::to_string(i))) << i;
    auto refused = open_url("ombrel-test-opener:16");
    {
        std::lock_guard lock(mutex);
        calls_returned = true;
    }
    done.notify_one();
    guard.join();
    EXPECT_FALSE(released_by_guard) << "the calls waited for their handler";
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), os_error_text(ERROR_BUSY));
    EXPECT_TRUE(test::wait_for([&] { return opened() == 1; }));

    box.write("release", "");
    EXPECT_TRUE(test::wait_for([&] { return open_url("ombrel-test-opener:17").ok(); }));
    EXPECT_TRUE(test::wait_for([&] { return opened() == 17; }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace ombrel::platform
