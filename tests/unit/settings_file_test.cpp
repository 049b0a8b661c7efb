#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/persist.h"
#include "state/state.h"
#include "store/atomic_file.h"
#include "store/settings_file.h"
#include "support/app_state.h"
#include "support/sandbox.h"

namespace ombrel::store {
namespace {

using namespace state;

using engine::persist_settings;

namespace fs = std::filesystem;

Settings with_mode_tun() {
    Settings s = default_settings();
    s.mode = "tun";
    return s;
}

TEST(SettingsFile, LoadGivesTheFileOrTheDefaultsAsAWhole) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no settings.json
        Settings expected;
    } cases[] = {
        {"missing file", std::nullopt, default_settings()},
        {"mark and empty object", "\xEF\xBB\xBF{}", default_settings()},
        {"mark and a mode", "\xEF\xBB\xBF{\"mode\": \"tun\"}", with_mode_tun()},
        {"mark after white space", " \xEF\xBB\xBF{\"mode\": \"tun\"}", default_settings()},
        {"empty file", "", default_settings()},
        {"white space only", " \n\t\r\n", default_settings()},
        {"one bad value spoils all", "{\"mode\": \"tun\", \"socks_port\": 70000}",
         default_settings()},
        {"array form", "[\"en\", \"tun\"]",
         [] {
             Settings s = with_mode_tun();
             s.lang = "en";
             return s;
         }()},
        {"unknown keys skipped", "{\"mode\": \"tun\", \"colour\": \"red\"}", with_mode_tun()},
        {"trailing text", "{\"mode\": \"tun\"} x", default_settings()},
        {"not JSON", "\xFF\xFE{", default_settings()},
    };
    for (const auto& c : cases) {
        test::Sandbox box;
        if (c.file) box.write("settings.json", *c.file);
        EXPECT_EQ(load_settings(box.path()), c.expected) << c.name;
        // Loading never writes: a bad file stays as it is until the next save.
        EXPECT_EQ(box.read("settings.json"), c.file) << c.name;
        EXPECT_FALSE(fs::exists(box / "settings.tmp")) << c.name;
    }
}

TEST(SettingsFile, SaveWritesThePrettyFormExactlyAndLoadReadsItBack) {
    test::Sandbox box;
    // The layout itself is the records' pretty form; the file holds exactly those bytes: no
    // byte-order mark, 19 lines, no line feed after the last brace.
    save_settings(box.path(), default_settings());
    auto text = box.read("settings.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, settings_to_pretty_json(default_settings()));
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 18);
    EXPECT_EQ(text->substr(0, 4), "{\n  ");
    EXPECT_EQ(text->back(), '}');
    EXPECT_FALSE(fs::exists(box / "settings.tmp"));

    Settings rich = default_settings();
    rich.lang = "ru";
    rich.route_direct = {"example.com", "10.0.0.0/8"};
    rich.last_server = "0123456789ab";
    rich.proxy_backup =
        ProxyBackup{1,
                    "corp:3128",
                    "<local>",
                    std::nullopt,
                    {ConnProxy{"VPN \xD0\x9C", 3, "p:1", std::nullopt, std::nullopt}}};
    save_settings(box.path(), rich);
    EXPECT_EQ(load_settings(box.path()), rich);
}

TEST(SettingsFile, AFailedSaveIsSilentAndLeavesNothingBehindInAMissingFolder) {
    test::Sandbox box;
    save_settings(box / "missing", default_settings());
    EXPECT_FALSE(fs::exists(box / "missing"));
}

TEST(SettingsFile, OverlappingPersistsAlwaysLeaveTheNewestSettings) {
    test::Sandbox box;
    auto test_app = test::make_test_app(box.path());
    AppState& app = test_app.state();
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    app.with_lock([](StateInner& s) { ++s.settings.expiry_notice_day; });
                    persist_settings(app);
                }
            });
    }
    Settings final_state = app.with_lock([](StateInner& s) { return s.settings; });
    EXPECT_EQ(final_state.expiry_notice_day, 400);
    auto text = box.read("settings.json");
    ASSERT_TRUE(text);
    auto on_disk = settings_from_json(*text);
    ASSERT_TRUE(on_disk) << on_disk.error();
    EXPECT_EQ(*on_disk, final_state);
    EXPECT_FALSE(fs::exists(box / "settings.tmp"));
}

TEST(SettingsFile, APersistWaitingForAnotherSaveCopiesTheSettingsOnlyWhenItsTurnComes) {
    test::Sandbox box;
    auto test_app = test::make_test_app(box.path());
    AppState& app = test_app.state();
    auto set_day = [&](std::int64_t day) {
        app.with_lock([day](StateInner& s) { s.settings.expiry_notice_day = day; });
    };
    std::jthread waiting;
    {
        // Another save is under way.
        auto saves = lock_file_saves(settings_path(box.path()));
        std::atomic<bool> started = false;
        waiting = std::jthread([&] {
            set_day(1);
            started = true;
            persist_settings(app);  // waits for the other save
        });
        ASSERT_TRUE(test::wait_for([&] { return started.load(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the wait
        // A newer change is saved first (this thread already holds the lock).
        set_day(2);
        persist_settings(app);
    }
    waiting.join();
    // Had the waiting persist copied before its turn, its older copy would have landed last.
    auto on_disk = settings_from_json(box.read("settings.json").value_or(""));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->expiry_notice_day, 2);
}

}  // namespace
}  // namespace ombrel::store
