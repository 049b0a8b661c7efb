#pragma once
// The client's application log: ombrel.log in the per-user data folder, rotated to one
// older file ombrel.old.log, with the newest lines also kept in memory (LogBuffer) for the
// diagnostics. Logging never fails and never reports to its caller.
//
// Lock order: whoever holds the application state's lock may log; the log takes the
// file mutex (see rotating_log.h) and then, separately, the ring's lock, never both at
// once, and nothing else while holding either.

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/platform/clock.h"

namespace ombrel::store {

// The longest message a line keeps; longer text (a core's output, a peer's message) is
// cut with an ellipsis so that no outside text can make a line unbounded.
inline constexpr std::size_t kMaxLogMessageBytes = 16 * 1024;

// The last kCapacity log lines (without line ends), oldest first, behind a mutex of its
// own. Shared by the set-up and the application state through std::shared_ptr.
class LogBuffer {
  public:
    static constexpr std::size_t kCapacity = 400;

    // Appends a line, dropping the oldest when full.
    void push(std::string line);
    // A copy of the lines, oldest first.
    std::vector<std::string> lines() const;

  private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

// Where a log file lives. Unset at start and set at most once: a later set keeps the
// first path. Thread-safe; reading takes no lock.
class LogFile {
  public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Sets the path; false, with the first path kept, when it was already set.
    bool set(std::filesystem::path path);
    bool is_set() const { return paths_.load(std::memory_order_acquire) != nullptr; }
    // The path; empty while unset.
    std::filesystem::path path() const;
    // The older generation: the path with its extension replaced by "old.log"
    // (ombrel.log gives ombrel.old.log); empty while unset.
    std::filesystem::path old_path() const;

    // Writes one line to the file (rotating first when it is too large); false when it
    // is unset or the file could not be written.
    bool append(std::string_view line) const;

  private:
    struct Paths {
        std::filesystem::path path, old_path;
    };
    std::atomic<const Paths*> paths_{nullptr};
};

// The process's log file, set once by the set-up to the data folder joined with
// "ombrel.log"; until then lines reach the ring only. Never destroyed, so threads that
// still log while the process exits stay safe.
extern LogFile& LOG_PATH;

// The line's time stamp: UTC in whole seconds as "2025-03-07 09:05:01Z"; a time before
// 1970 gives "1970-01-01 00:00:00Z".
std::string log_time_stamp(platform::SystemTime time);

// Forms "{time stamp} {message}" from platform::system_now(), appends it to LOG_PATH's file
// when set, then to the ring (when there is one). The message is kept as given (a line
// feed in it spans two lines of the file but is one entry of the ring), except that it is
// made valid UTF-8 and cut to kMaxLogMessageBytes. Used directly for a core's output and
// by the set-up before the application state exists.
void write_log_line(const std::shared_ptr<LogBuffer>& ring, std::string message);
// The same against a given file; the seam that lets tests use files of their own.
void write_log_line(const LogFile& file, LogBuffer* ring, std::string message);

// The program's own messages: "[app] {text}" through write_log_line.
void log_app(const std::shared_ptr<LogBuffer>& ring, std::string text);
void log_app_str(const std::shared_ptr<LogBuffer>& ring, std::string_view text);

}  // namespace ombrel::store
