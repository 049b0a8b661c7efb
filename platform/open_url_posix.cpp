// xdg-open is started on a thread of its own, so that the fork and exec never hold up the
// caller (the page's host calls run on the main thread), and is waited for there, so that
// no ended opener stays behind as a zombie. xdg-open may wait for the program it hands the
// address to; the opens queued or running at once are bounded.
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "ombrel/platform/open_url.h"
#include "ombrel/platform/os_error.h"
#include "ombrel/platform/process.h"

namespace ombrel::platform {
namespace {

constexpr std::size_t kMaxOpens = 16;
constexpr auto kReapInterval = std::chrono::milliseconds(100);

struct Open {
    std::filesystem::path opener;
    std::string url;
};

// Never destroyed: its thread may run until the process ends.
class Opener {
  public:
    static Opener& get() {
        static Opener* instance = new Opener();
        return *instance;
    }

    bool submit(Open open) {
        {
            std::lock_guard lock(mutex_);
            if (queued_.size() + running_ >= kMaxOpens) return false;
            queued_.push_back(std::move(open));
        }
        wake_.notify_one();
        return true;
    }

  private:
    Opener() {
        std::thread([this] { loop(); }).detach();
    }

    [[noreturn]] void loop() {
        std::list<Process> children;
        for (;;) {
            std::deque<Open> starting;
            {
                std::unique_lock lock(mutex_);
                running_ = children.size();
                // While children run, look in on them now and then; otherwise sleep until asked.
                if (children.empty()) wake_.wait(lock, [this] { return !queued_.empty(); });
                else wake_.wait_for(lock, kReapInterval, [this] { return !queued_.empty(); });
                starting.swap(queued_);
                running_ += starting.size();
            }
            for (auto& open : starting) {
                ProcessOptions options;
                options.program = open.opener;
                options.args = {open.url};
                if (auto child = Process::spawn(options)) children.push_back(std::move(*child));
            }
            for (auto it = children.begin(); it != children.end();) {
                auto exited = it->try_wait();
                it = !exited || *exited ? children.erase(it) : std::next(it);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Open> queued_;
    std::size_t running_ = 0;  // children started and not yet reaped
};

}  // namespace

Result<void> open_url(std::string_view url) {
    std::filesystem::path opener = find_program_on_path("xdg-open");
    if (opener.empty()) return make_error(os_error_text(ENOENT));
    if (!Opener::get().submit({std::move(opener), std::string(url)})) return make_error(os_error_text(EAGAIN));
    return {};
}

}  // namespace ombrel::platform
