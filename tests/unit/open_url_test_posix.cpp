// The Linux opener: xdg-open started beside the caller, reaped when it ends, only so many at
// once, and one that cannot start logged.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ombrel/platform/open_url.h"
#include "ombrel/platform/os_error.h"
#include "support/opener_log.h"
#include "support/sandbox.h"

namespace ombrel::platform {
namespace {

// This process's children of the given name, running or ended and not waited for.
int children_named(const std::string& name) {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = test::read_whole_file(entry.path() / "stat").value_or("");
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
        long parent = std::strtol(text.c_str() + close + 4, nullptr, 10);  // after the state
        if (text.substr(open + 1, close - open - 1) == name && parent == ::getpid()) ++found;
    }
    return found;
}

TEST(OpenUrl, StartsTheOpenerBesideTheCallerAndReapsIt) {
    test::Sandbox box;
    // An opener that notes the address and then waits until the test lets it end.
    auto opener = box.write("bin/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + (box / "opened").string() +
                                                "'\nwhile [ ! -e '" + (box / "release").string() +
                                                "' ]; do sleep 0.2; done\n");
    ::chmod(opener.c_str(), 0755);
    test::ScopedEnv path("PATH", (box / "bin").string() + ":/usr/bin:/bin");

    // The calls return while every opener still runs; past the bound they are refused.
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(open_url("https://example.com/" + std::to_string(i))) << i;
    auto refused = open_url("https://example.com/16");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), os_error_text(EAGAIN));
    auto opened = [&] { return test::split_lines(box.read("opened").value_or("")).size(); };
    // Sixteen shells starting at once on a busy machine may take a while to come up.
    EXPECT_TRUE(test::wait_for([&] { return opened() == 16; }, std::chrono::seconds(60)));
    EXPECT_TRUE(test::wait_for([&] { return children_named("xdg-open") == 16; }))
        << children_named("xdg-open");

    box.write("release", "");
    EXPECT_TRUE(test::wait_for([&] { return open_url("https://example.com/17").ok(); }));
    EXPECT_TRUE(test::wait_for([&] { return opened() == 17; }));
    // Every opener ends, and none is left behind as a zombie.
    EXPECT_TRUE(test::wait_for([&] { return children_named("xdg-open") == 0; }));
}

TEST(OpenUrl, WithoutAnOpenerOnThePathItSaysSo) {
    test::Sandbox box;
    test::ScopedEnv path("PATH", box.path().string());
    EXPECT_EQ(open_url("https://example.com/").error(), os_error_text(ENOENT));
}

// The call has returned before the opener fails to start, so only the log learns of it.
TEST(OpenUrl, AnOpenerThatCannotStartIsLogged) {
    test::Sandbox box;
    auto opener = box.write("bin/xdg-open", "not a program\n");
    ::chmod(opener.c_str(), 0755);
    test::ScopedEnv path("PATH", (box / "bin").string());
    test::OpenerLog log;
    EXPECT_TRUE(open_url("https://example.com/?token=secret"));
    EXPECT_TRUE(test::wait_for([&] { return !log.lines().empty(); }));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"the system could not open a link: " +
                                                    os_error_text(ENOEXEC)});
}

}  // namespace
}  // namespace ombrel::platform
