/*
 * Tests the application log: UTC time stamps cut to whole seconds and clamped to the epoch, each
 * line written to a file and then to an in-memory ring, a path set only once with an older file
 * beside it, rotation above kLogRotateBytes, the ring's cap, repair and capping of outside text,
 * and lines that stay whole under concurrent writers. FixedClock pins the time through
 * platform::set_test_clock, so every stamp is known in advance. It must be in place before the
 * first write, because the stamp is taken at write time. LogFixture gives each test its own file
 * in a sandbox and a ring beside it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/shared/rotating_log.h"
#include "ombrel/common/text.h"
#include "ombrel/platform/clock.h"
#include "store/log.h"
#include "support/sandbox.h"

namespace ombrel::store {
namespace {

using namespace std::chrono;

// Installs a fixed clock for one test and restores the real one afterwards.
class FixedClock {
  public:
    explicit FixedClock(platform::SystemTime t) {
        platform::set_test_clock([t] { return t; });
    }
    // An empty function puts the real clock back, and because the destructor does it, the clock is
    // restored even when an assertion ends the test early.
    ~FixedClock() { platform::set_test_clock({}); }
};

// Adds the time of day to midnight of the given day. For example, at(2025y / 3 / 7, 9h, 5min, 1s,
// 999ms) is kMorning.
platform::SystemTime at(sys_days day, hours h, minutes m, seconds s,
                        milliseconds ms = milliseconds(0)) {
    return platform::SystemTime(day) + h + m + s + ms;
}

// The 999 ms show that fractions are cut: rounding would give 09:05:02.
const platform::SystemTime kMorning = at(2025y / 3 / 7, 9h, 5min, 1s, 999ms);
const std::string kMorningStamp = "2025-03-07 09:05:01Z";

// A log file of its own in a sandbox, so tests never touch the process's LOG_PATH.
struct LogFixture {
    test::Sandbox box;
    LogFile file;
    LogBuffer ring;
    // set succeeds only on the first call for a LogFile, so this fixes the path for the fixture's
    // lifetime.
    LogFixture() { file.set(box / "ombrel.log"); }
    void write(std::string message) { write_log_line(file, &ring, std::move(message)); }
};

TEST(Log, TimeStampIsUtcWholeSecondsAndNeverBeforeTheEpoch) {
    struct Case {
        platform::SystemTime time;
        std::string stamp;
    } cases[] = {
        {kMorning, kMorningStamp},  // fractions cut, not rounded
        {at(2024y / 2 / 29, 23h, 59min, 59s), "2024-02-29 23:59:59Z"},
        {platform::SystemTime{}, "1970-01-01 00:00:00Z"},
        {platform::SystemTime{} - milliseconds(1), "1970-01-01 00:00:00Z"},
        {at(1969y / 7 / 20, 20h, 17min, 40s), "1970-01-01 00:00:00Z"},
        {at(2100y / 3 / 1, 0h, 0min, 0s), "2100-03-01 00:00:00Z"},
    };
    // Times before 1970, even one millisecond before, stamp as the epoch itself. 2024-02-29 and
    // 2100-03-01 check the leap-year rules of the calendar.
    for (const auto& c : cases) EXPECT_EQ(log_time_stamp(c.time), c.stamp);
}

TEST(Log, AppLineGoesToFileThenRing) {
    FixedClock clock(kMorning);
    LogFixture f;
    auto ring = std::make_shared<LogBuffer>();
    write_log_line(f.file, ring.get(), "[app] disconnected");
    write_log_line(f.file, ring.get(), "[core] a core line");
    EXPECT_EQ(f.box.read("ombrel.log"),
              kMorningStamp + " [app] disconnected\n" + kMorningStamp + " [core] a core line\n");
    EXPECT_EQ(ring->lines(), (std::vector<std::string>{kMorningStamp + " [app] disconnected",
                                                       kMorningStamp + " [core] a core line"}));
}

TEST(Log, LogAppPrefixesTheMessage) {
    // Not set in the test program, so only the ring is written.
    FixedClock clock(at(1960y / 1 / 1, 0h, 0min, 0s));
    auto ring = std::make_shared<LogBuffer>();
    log_app(ring, "disconnected");
    log_app_str(ring, std::string_view("started"));
    EXPECT_EQ(ring->lines(), (std::vector<std::string>{"1970-01-01 00:00:00Z [app] disconnected",
                                                       "1970-01-01 00:00:00Z [app] started"}));
}

TEST(Log, PathIsSetOnceAndNamesTheOlderFile) {
    test::Sandbox box;
    LogFile file;
    EXPECT_FALSE(file.is_set());
    EXPECT_TRUE(file.path().empty());
    EXPECT_TRUE(file.set(box / "ombrel.log"));
    // The second set is refused, and the first path stays in force.
    EXPECT_FALSE(file.set(box / "other.log"));
    EXPECT_EQ(file.path(), box / "ombrel.log");
    // The older file's name puts ".old" before the extension, so ombrel.log becomes
    // ombrel.old.log.
    EXPECT_EQ(file.old_path(), box / "ombrel.old.log");
}

TEST(Log, UnsetPathOrMissingFolderReachesTheRingOnly) {
    FixedClock clock(kMorning);
    test::Sandbox box;
    LogBuffer ring;

    LogFile unset;
    write_log_line(unset, &ring, "early");
    // An unset path creates nothing, yet the line still reaches the ring.
    EXPECT_TRUE(std::filesystem::is_empty(box.path()));

    LogFile file;
    file.set(box / "data" / "ombrel.log");
    write_log_line(file, &ring, "before the folder");
    // The writer does not create a missing folder: that line reaches only the ring, and the file
    // appears only once the folder exists.
    EXPECT_FALSE(std::filesystem::exists(box / "data"));
    std::filesystem::create_directory(box / "data");
    write_log_line(file, &ring, "after the folder");

    EXPECT_EQ(box.read("data/ombrel.log"), kMorningStamp + " after the folder\n");
    EXPECT_EQ(ring.lines(), (std::vector<std::string>{kMorningStamp + " early",
                                                      kMorningStamp + " before the folder",
                                                      kMorningStamp + " after the folder"}));
}

TEST(Log, RotatesOnlyAboveTheLimitAndReplacesTheOlderFile) {
    FixedClock clock(kMorning);
    const std::string line = kMorningStamp + " next\n";
    struct Case {
        std::uint64_t size;
        bool rotated;
    } cases[] = {{kLogRotateBytes, false}, {kLogRotateBytes + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        LogFixture f;
        const std::string big(c.size, 'a');
        f.box.write("ombrel.old.log", "older generation\n");
        f.box.write("ombrel.log", big);
        f.write("next");
        if (c.rotated) {
            EXPECT_EQ(f.box.read("ombrel.old.log"), big);
            EXPECT_EQ(f.box.read("ombrel.log"), line);
        } else {
            EXPECT_EQ(f.box.read("ombrel.old.log"), "older generation\n");
            EXPECT_EQ(f.box.read("ombrel.log"), big + line);
        }
    }
}

TEST(Log, RingKeepsTheNewest400Lines) {
    FixedClock clock(kMorning);
    LogBuffer ring;
    LogFile unset;
    // 401 lines into a ring of kCapacity drop the oldest, so "1" is gone and "2" comes first.
    for (int i = 1; i <= 401; ++i) write_log_line(unset, &ring, std::to_string(i));
    auto lines = ring.lines();
    ASSERT_EQ(lines.size(), LogBuffer::kCapacity);
    EXPECT_EQ(lines.front(), kMorningStamp + " 2");
    EXPECT_EQ(lines.back(), kMorningStamp + " 401");
}

TEST(Log, LineFeedInAMessageIsKeptAsOneRingEntry) {
    FixedClock clock(kMorning);
    LogFixture f;
    f.write("[app] first\nsecond");
    // The file keeps the embedded line feed as it is, so one message spans two file lines while
    // the ring holds one entry.
    EXPECT_EQ(f.box.read("ombrel.log"), kMorningStamp + " [app] first\nsecond\n");
    EXPECT_EQ(f.ring.lines(), std::vector<std::string>{kMorningStamp + " [app] first\nsecond"});
}

TEST(Log, OutsideTextIsMadeValidUtf8AndCapped) {
    FixedClock clock(kMorning);
    LogFixture f;
    std::string huge = "[core] ";
    huge.append(kMaxLogMessageBytes, 'x');
    // The two-byte character is placed across the kMaxLogMessageBytes boundary of the whole
    // string, so the cap falls inside it.
    huge.replace(kMaxLogMessageBytes - 1, 2, "\xD0\x96");  // a character across the cut
    f.write("[core] bad \xFF byte");
    f.write(huge);

    auto lines = f.ring.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], kMorningStamp + " [core] bad \xEF\xBF\xBD byte");
    const std::string prefix = kMorningStamp + " ";
    // The cut keeps kMaxLogMessageBytes - 1 bytes, stops before the split character rather than
    // halving it, and ends with an ellipsis. The invalid 0xFF byte above becomes the replacement
    // character.
    EXPECT_EQ(lines[1], prefix + huge.substr(0, kMaxLogMessageBytes - 1) + "\xE2\x80\xA6");
    auto file = f.box.read("ombrel.log");
    ASSERT_TRUE(file);
    EXPECT_TRUE(is_valid_utf8(*file));
    EXPECT_EQ(*file, lines[0] + "\n" + lines[1] + "\n");
}

// Threads logging across a rotation keep the older generation whole and every line whole,
// in the file and in the ring.
TEST(Log, ConcurrentLinesAcrossARotationStayWhole) {
    FixedClock clock(kMorning);
    LogFixture f;
    // The file starts 10000 bytes under the limit, and 6 × 150 lines of about 1020 bytes each
    // cross it, so rotation happens while threads are still writing.
    f.box.write("ombrel.log", std::string(kLogRotateBytes - 10000, 'a') + "\n");
    constexpr int kThreads = 6, kLines = 150;
    auto message = [](int t, int i) {
        std::string s = "[app] t" + std::to_string(t) + " line " + std::to_string(i) + " ";
        // Padding every message to 1000 bytes means that a torn or interleaved line changes its
        // text, which check compares byte for byte.
        s.resize(1000, 'y');
        return s;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) f.write(message(t, i));
        });
    for (auto& t : threads) t.join();

    auto check = [&](const std::string& line) {
        int t = -1, i = -1;
        // sscanf recovers the thread and line numbers after the fixed stamp, so each line is
        // compared with the exact message that produced it.
        ASSERT_EQ(std::sscanf(line.c_str(), "2025-03-07 09:05:01Z [app] t%d line %d", &t, &i), 2)
            << line.substr(0, 80);
        EXPECT_EQ(line, kMorningStamp + " " + message(t, i));
    };
    auto old = f.box.read("ombrel.old.log");
    auto current = f.box.read("ombrel.log");
    ASSERT_TRUE(old && current);
    // The older generation exceeds the limit because rotation happens only once the file is above
    // it.
    EXPECT_GT(old->size(), kLogRotateBytes);
    auto old_lines = test::split_lines(*old);
    ASSERT_FALSE(old_lines.empty());
    // The 'a' padding line opens the older file when that file is the pre-filled one; it carries
    // no message.
    if (old_lines.front().starts_with("aaa")) old_lines.erase(old_lines.begin());
    for (const auto& line : old_lines) check(line);
    for (const auto& line : test::split_lines(*current)) check(line);
    auto ring = f.ring.lines();
    // With 900 lines written, the ring is full at its capacity.
    EXPECT_EQ(ring.size(), LogBuffer::kCapacity);
    for (const auto& line : ring) check(line);
}

}  // namespace
}  // namespace ombrel::store
