#pragma once
// The opens that wait for the opener's own thread or run there, shared by the platform files
// of open_url: the caller only queues its open, so the system's handler never holds it up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ombrel::platform::detail {

// At most this many opens wait or run at once; a call beyond them is refused.
inline constexpr std::size_t kMaxOpens = 16;

// From the opener's thread: an open that failed, with the system's error text, to the log
// that set_open_url_log gave.
void log_failed_open(const std::string& error);

// Never destroyed: its thread may run until the process ends.
template <class Open>
class OpenQueue {
  public:
    // Starts the opener's thread, which runs `loop` (given this queue) for the process's life.
    template <class Loop>
    static OpenQueue& start(Loop loop) {
        auto* queue = new OpenQueue();
        std::thread([queue, loop = std::move(loop)]() mutable { loop(*queue); }).detach();
        return *queue;
    }

    // From any thread: false when kMaxOpens opens wait or run already.
    bool submit(Open open) {
        {
            std::lock_guard lock(mutex_);
            if (queued_.size() + running_ >= kMaxOpens) return false;
            queued_.push_back(std::move(open));
        }
        wake_.notify_one();
        return true;
    }

    // On the opener's thread: what was queued, once something is (or, with a limit, once that
    // has passed, possibly nothing). `running` counts the opens taken before that still run;
    // they and the ones taken now count against the bound until the next take.
    std::deque<Open> take(std::size_t running, std::optional<std::chrono::milliseconds> limit) {
        std::unique_lock lock(mutex_);
        running_ = running;
        auto queued = [this] { return !queued_.empty(); };
        if (limit) wake_.wait_for(lock, *limit, queued);
        else wake_.wait(lock, queued);
        std::deque<Open> taken;
        taken.swap(queued_);
        running_ += taken.size();
        return taken;
    }

  private:
    OpenQueue() = default;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Open> queued_;
    std::size_t running_ = 0;
};

}  // namespace ombrel::platform::detail
