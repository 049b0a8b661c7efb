#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/shared/rotating_log.h"
#include "support/sandbox.h"

namespace ombrel {
namespace {

// A line that shows its writer and position and has a fixed length, so a partial or
// interleaved line cannot pass for a whole one.
std::string stress_line(int thread, int seq) {
    std::string s = "t" + std::to_string(thread) + "-" + std::to_string(seq) + "-";
    s.resize(60, 'x');
    return s;
}

// Many threads that all find the file too large at the same moment must rotate it once:
// a second rename would replace the older generation with a file of a few lines.
TEST(RotatingLog, ConcurrentWritersRotateOnceAndNeverSplitLines) {
    test::Sandbox box;
    const auto path = box / "app.log";
    const auto old_path = box / "app.old.log";
    const std::uint64_t limit = 2000;  // dozens of rotations in one run
    const std::uint64_t line_bytes = stress_line(0, 0).size() + 1;
    constexpr int kThreads = 8, kLines = 300;

    std::atomic<bool> done{false};
    std::atomic<int> small_old_seen{0};
    std::thread watcher([&] {
        while (!done.load()) {
            std::error_code ec;
            auto size = std::filesystem::file_size(old_path, ec);
            if (!ec && size <= limit) small_old_seen.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                if (!append_rotating_log(path, old_path, stress_line(t, i), limit)) ++failed;
        });
    }
    for (auto& w : writers) w.join();
    done = true;
    watcher.join();

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(small_old_seen.load(), 0) << "the older generation was replaced by a small file";
    auto current = box.read("app.log");
    auto old = box.read("app.old.log");
    ASSERT_TRUE(current && old);
    EXPECT_GT(old->size(), limit);
    EXPECT_LE(old->size(), limit + line_bytes);
    EXPECT_LE(current->size(), limit + line_bytes);
    for (const auto* text : {&*old, &*current}) {
        ASSERT_EQ(text->back(), '\n');
        std::vector<int> last_seq(kThreads, -1);
        for (const auto& line : test::split_lines(*text)) {
            int t = -1, seq = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "t%d-%d-", &t, &seq), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            ASSERT_EQ(line, stress_line(t, seq));
            EXPECT_GT(seq, last_seq[t]) << "lines of one writer out of order";
            last_seq[t] = seq;
        }
    }
}

}  // namespace
}  // namespace ombrel
