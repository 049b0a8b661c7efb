#include "engine/blocking.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "ombrel/common/seams.h"

namespace ombrel::engine {

boost::asio::thread_pool& blocking_pool() {
    static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
    return *pool;
}

std::string failed_job_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return std::string("job failed: ") + e.what();
    } catch (...) {
        return "job failed";
    }
}

boost::asio::awaitable<void> reach_seam(const char* seam, std::string detail) {
    if (seams::active()) co_await run_blocking([&] { seams::reach(seam, detail); });
}

void wait_for_blocking_pool() {
    // One job per thread, each held until all have started: then no thread is still inside
    // an earlier job. A mutex and a condition, not std::latch: with mingw's runtime under
    // Wine its wait did not return.
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0, ended = 0;
    for (int i = 0; i < kBlockingThreads; ++i) {
        boost::asio::post(blocking_pool(), [&] {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            changed.wait(lock, [&] { return started == kBlockingThreads; });
            ++ended;
            changed.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ended == kBlockingThreads; });
}

}  // namespace ombrel::engine
