// The Windows opener: the shell's open runs beside the caller, only so many at once, and a
// failed one reaches the log.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ombrel/platform/open_url.h"
#include "ombrel/platform/os_error.h"
#include "support/opener_log.h"
#include "support/sandbox.h"

namespace ombrel::platform {
namespace {

// A scheme whose handler is the stand-in, registered with a DDE command: for that, the shell
// starts the handler and waits until it is ready for input, which the stand-in never is
// until the test releases it. An open on the caller's thread would hold the call as long.
class HandlerScheme {
  public:
    static constexpr const wchar_t* kKey = L"ombrel-test-opener";

    explicit HandlerScheme(const std::filesystem::path& folder)
        : HandlerScheme(kKey, handler_command(folder)) {
        set(L"\\shell\\open\\ddeexec", nullptr, L"[open(\"%1\")]");
    }
    // A scheme of the given name whose open runs the given command.
    HandlerScheme(std::wstring key, const std::wstring& command) : key_(std::move(key)) {
        set(L"", L"URL Protocol", L"");
        set(L"\\shell\\open\\command", nullptr, command);
    }
    ~HandlerScheme() { RegDeleteTreeW(HKEY_CLASSES_ROOT, key_.c_str()); }

  private:
    static std::wstring handler_command(const std::filesystem::path& folder) {
        return L"\"" + (test::fakes_dir() / "fake_url_handler.exe").wstring() + L"\" \"" +
               folder.wstring() + L"\" \"%1\"";
    }
    void set(const std::wstring& sub, const wchar_t* name, const std::wstring& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (key_ + sub).c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }

    std::wstring key_;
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

// The call has returned before the shell fails, so only the log learns of it: the system's
// error, and not the address, which may carry a token of the user's.
TEST(OpenUrlWin, AFailedOpenIsLoggedWithTheSystemsError) {
    test::OpenerLog log;
    HandlerScheme missing(L"ombrel-test-missing-handler",
                          L"\"C:\\ombrel-test\\no-such-handler.exe\" \"%1\"");
    const struct {
        const char* url;
        std::string error;  // empty: whatever the system says
    } cases[] = {
        {"ombrel-test-missing-handler:token=secret", os_error_text(ERROR_FILE_NOT_FOUND)},
        {"ombrel-test-unregistered:token=secret", ""},
    };
    const std::string prefix = "the system could not open a link: ";
    // An open of the test before (its handler's DDE, which the stand-in never answers) may
    // still fail into this log. The opener takes one open after another, so every line after
    // the first case's own belongs to this test.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_TRUE(open_url(c.url));
        const auto expected = [&](const std::string& line) {
            return c.error.empty() ? line.find("(os error ") != std::string::npos
                                   : line == prefix + c.error;
        };
        // The shell tries on a thread of its own, which under Wine on a busy machine may take
        // many seconds to fail.
        std::optional<std::size_t> at;
        ASSERT_TRUE(test::wait_for(
            [&] {
                const auto lines = log.lines();
                for (std::size_t i = seen; i < lines.size() && !at; ++i) {
                    if (expected(lines[i])) at = i;
                }
                return at.has_value();
            },
            std::chrono::seconds(60)))
            << testing::PrintToString(log.lines());
        if (&c != &cases[0]) {
            EXPECT_EQ(*at, seen) << testing::PrintToString(log.lines());
        }
        seen = *at + 1;
    }
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace ombrel::platform
