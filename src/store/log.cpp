/*
 * Appends time-stamped lines to the process's log file and to an optional in-memory ring.
 * write_log_line caps the message, stamps it with the UTC time, and passes it first to the
 * LogFile, which writes nothing until set, and then to the ring. LogFile publishes both paths
 * through one atomic pointer that is set at most once, so readers never lock.
 */
#include "store/log.h"

#include <chrono>
#include <cstdio>

#include "ombrel/shared/rotating_log.h"
#include "ombrel/common/text.h"

namespace ombrel::store {

void LogBuffer::push(std::string line) {
    std::lock_guard lock(mutex_);
    // At kCapacity (400) the oldest line is dropped before the new one is added, so the deque
    // never holds more than 400 entries.
    if (lines_.size() >= kCapacity) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> LogBuffer::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

LogFile::~LogFile() {
    delete paths_.load();
}

bool LogFile::set(std::filesystem::path path) {
    // Both paths are built before the pointer is published: for "C:\data\ombrel.log" the old path
    // is "C:\data\ombrel.old.log". If another thread won the exchange, this copy is deleted and
    // the first paths stay.
    auto* paths = new Paths{path, path};
    paths->old_path.replace_extension("old.log");
    const Paths* expected = nullptr;
    if (paths_.compare_exchange_strong(expected, paths, std::memory_order_acq_rel)) return true;
    delete paths;
    return false;
}

std::filesystem::path LogFile::path() const {
    // This acquire pairs with the exchange in set, so a non-null pointer always shows fully built
    // paths.
    const Paths* p = paths_.load(std::memory_order_acquire);
    return p ? p->path : std::filesystem::path();
}

std::filesystem::path LogFile::old_path() const {
    const Paths* p = paths_.load(std::memory_order_acquire);
    return p ? p->old_path : std::filesystem::path();
}

bool LogFile::append(std::string_view line) const {
    const Paths* p = paths_.load(std::memory_order_acquire);
    return p && append_rotating_log(p->path, p->old_path, line);
}

LogFile& LOG_PATH = *new LogFile;

std::string log_time_stamp(platform::SystemTime time) {
    using namespace std::chrono;
    auto secs = floor<seconds>(time);
    if (secs.time_since_epoch().count() < 0) secs = sys_seconds{};
    auto days = floor<std::chrono::days>(secs);
    year_month_day date{days};
    // Example: 2025-03-07 09:05:01.7 floors to whole seconds, the day floor gives the date, and
    // the remaining 32701 seconds give 09:05:01.
    hh_mm_ss clock{secs - days};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return buf;
}

void write_log_line(const LogFile& file, LogBuffer* ring, std::string message) {
    if (message.size() > kMaxLogMessageBytes || !is_valid_utf8(message))
        message = utf8_capped(message, kMaxLogMessageBytes);
    std::string line = log_time_stamp(platform::system_now());
    line += ' ';
    line += message;
    // The file first, so that the line reaches the ring whether or not it reached the file.
    (void)file.append(line);
    if (ring) ring->push(std::move(line));
}

void write_log_line(const std::shared_ptr<LogBuffer>& ring, std::string message) {
    write_log_line(LOG_PATH, ring.get(), std::move(message));
}

void log_app(const std::shared_ptr<LogBuffer>& ring, std::string text) {
    write_log_line(ring, "[app] " + std::move(text));
}

void log_app_str(const std::shared_ptr<LogBuffer>& ring, std::string_view text) {
    log_app(ring, std::string(text));
}

}  // namespace ombrel::store
