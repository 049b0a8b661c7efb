// The plug-ins: single instance, start with Windows, clipboard, the tray and notifications.
// Against the real system under Wine, against the recorded stand-ins on Linux.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "ombrel/platform/clipboard.h"
#include "ombrel/platform/instance_lock.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/pipe.h"
#include "ombrel/platform/registry.h"
#include "ombrel/platform/tray.h"
#include "shell/app_context.h"
#include "shell/autostart.h"
#include "shell/notifier.h"
#include "shell/single_instance.h"
#include "support/async.h"
#include "support/sandbox.h"

namespace ombrel::shell {
namespace {

std::string unique_name(const char* base) {
    return std::string(base) + "." + std::to_string(std::random_device{}());
}

class Plugins : public ::testing::Test {
  protected:
    test::Sandbox box;
    test::ScopedEnv pipes{"OMBREL_PIPE_DIR", box.path().string()};
    test::ScopedEnv registry{"OMBREL_REGISTRY_DIR", box.path().string()};
    test::IoThreads io{2};
};

TEST_F(Plugins, ALaterStartHandsItsCommandLineToTheFirstAndEnds) {
    std::string id = unique_name("test.ombrel.instance");
    std::mutex mutex;
    std::vector<std::pair<std::vector<std::string>, std::string>> seen;
    auto record = [&](std::vector<std::string> args, std::string cwd) {
        std::lock_guard lock(mutex);
        seen.emplace_back(std::move(args), std::move(cwd));
    };
    auto first = SingleInstance::start(io.executor(), id, {"ombrel"}, "/first", record);
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(*first, nullptr);

    for (int i = 0; i < 2; ++i) {
        auto later = SingleInstance::start(io.executor(), id, {"ombrel", "--minimized", "x y"},
                                           "C:\\Users\\me", record);
        ASSERT_TRUE(later) << later.error();
        EXPECT_EQ(*later, nullptr);
    }
    ASSERT_TRUE(test::wait_for([&] {
        std::lock_guard lock(mutex);
        return seen.size() == 2;
    }));
    EXPECT_EQ(seen[0].first, (std::vector<std::string>{"ombrel", "--minimized", "x y"}));
    EXPECT_EQ(seen[1].second, "C:\\Users\\me");

    // Once the first has ended, the next start is the first again.
    first->reset();
    auto next = SingleInstance::start(io.executor(), id, {"ombrel"}, "/", record);
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(*next, nullptr);
}

// While the first instance reads one start's line, the name keeps an instance waiting for the
// next (on Windows, without one the name would be free for another account to take): a later
// start connects before the earlier one has finished, and both are heard, in order.
TEST_F(Plugins, TheNextStartFindsThePipeWhileAnEarlierOneIsRead) {
    std::string id = unique_name("test.ombrel.instance");
    std::mutex mutex;
    std::vector<std::vector<std::string>> seen;
    auto first = SingleInstance::start(io.executor(), id, {"ombrel"}, "/first",
                                       [&](std::vector<std::string> args, std::string) {
                                           std::lock_guard lock(mutex);
                                           seen.push_back(std::move(args));
                                       });
    ASSERT_TRUE(first && *first);
    std::string pipe = platform::instance_pipe_name(id + ".instance");

    auto earlier = platform::pipe_connect(io.executor(), pipe);
    ASSERT_TRUE(earlier.ok()) << earlier.error().text;
    ASSERT_TRUE(earlier.value().write_all(R"({"args": ["earlier"],)"));
    std::optional<platform::PipeStream> later;
    ASSERT_TRUE(test::wait_for([&] {
        if (auto c = platform::pipe_connect(io.executor(), pipe); c.ok()) later.emplace(std::move(c.value()));
        return later.has_value();
    }));
    ASSERT_TRUE(earlier.value().write_all(R"( "cwd": "/"})" "\n"));
    ASSERT_TRUE(later->write_all(R"({"args": ["later"], "cwd": "/"})" "\n"));
    ASSERT_TRUE(test::wait_for([&] {
        std::lock_guard lock(mutex);
        return seen.size() == 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"earlier"}, {"later"}}));
}

TEST_F(Plugins, StartWithWindowsKeepsTheQuotedProgramInTheRunValue) {
    std::string name = unique_name("OmbrelTest");
    auto program = box.path() / "Program Files" / "Ombrel" / "ombrel.exe";
    Autostart autostart(name, program, {"--minimized"});
    EXPECT_EQ(autostart.command_line(), "\"" + platform::simplify_path(program) + "\" --minimized");

    EXPECT_FALSE(*autostart.is_enabled());
    ASSERT_TRUE(autostart.disable());  // nothing to remove is no error
    ASSERT_TRUE(autostart.enable());
    EXPECT_TRUE(*autostart.is_enabled());
    auto key = platform::RegKey::open(platform::RegRoot::CurrentUser, kRunKey);
    ASSERT_TRUE(key);
    auto value = key->get(name);
    ASSERT_TRUE(value && *value);
    EXPECT_EQ((*value)->type, platform::RegType::String);
    EXPECT_EQ(platform::reg_text(**value), autostart.command_line());
    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(*autostart.is_enabled());
}

TEST_F(Plugins, ClipboardTextRoundTrips) {
    for (std::string text : {"https://example.com/sub?token=1", "Привет, мир", ""}) {
        ASSERT_TRUE(platform::clipboard_write_text(text));
        auto read = platform::clipboard_read_text();
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, text);
    }
}

// The tray needs a desktop under Wine (the test phase gives it a virtual one).
using TrayOnDesktop = Plugins;

TEST_F(TrayOnDesktop, ItemsAndIconReportClicksAndBalloonsNotify) {
    auto ctx = app_context();
    ASSERT_TRUE(ctx);
    std::mutex mutex;
    std::vector<std::string> clicks;
    platform::TrayOptions options;
    options.id = "main";
    options.icon = ctx->default_window_icon;
    options.tooltip = "Ombrel: off";
    options.menu = {{"show", "Show"}, {"toggle", "Connect"}, {"", ""}, {"quit", "Quit"}};
    options.on_menu = [&](const std::string& id) {
        std::lock_guard lock(mutex);
        clicks.push_back("menu:" + id);
    };
    options.on_icon = [&](const platform::TrayIconEvent& e) {
        std::lock_guard lock(mutex);
        clicks.push_back(std::string(e.button == platform::TrayMouseButton::left ? "left" : "other") +
                         (e.state == platform::TrayButtonState::up ? " up" : " down"));
    };
    auto tray = platform::Tray::create(options);
    ASSERT_TRUE(tray) << tray.error();

    ASSERT_TRUE((*tray)->set_item_text("toggle", "Disconnect"));
    EXPECT_FALSE((*tray)->set_item_text("nope", "x"));
    ASSERT_TRUE((*tray)->set_tooltip("Ombrel: on"));
    auto record = (*tray)->record();
    EXPECT_EQ(record.tooltip, "Ombrel: on");
    ASSERT_EQ(record.menu.size(), 4u);
    EXPECT_EQ(record.menu[1].text, "Disconnect");
    EXPECT_TRUE(record.menu[2].id.empty());

    (*tray)->click_item("quit");
    (*tray)->click_icon({platform::TrayMouseButton::left, platform::TrayButtonState::up, false});
    ASSERT_TRUE(test::wait_for([&] {
        std::lock_guard lock(mutex);
        return clicks.size() == 2;
    }));
    EXPECT_EQ(clicks, (std::vector<std::string>{"menu:quit", "left up"}));

    Notifier notifier;
    EXPECT_FALSE(notifier.show("Ombrel", "no tray yet"));
    notifier.set_tray(tray->get());
    ASSERT_TRUE(notifier.show("Subscription", "3 days left"));
    EXPECT_EQ((*tray)->record().balloons,
              (std::vector<std::pair<std::string, std::string>>{{"Subscription", "3 days left"}}));
}

}  // namespace
}  // namespace ombrel::shell
