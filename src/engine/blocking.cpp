#include "engine/blocking.h"

#include <latch>
#include <stdexcept>

#include <boost/asio/post.hpp>

namespace ombrel::engine {

boost::asio::thread_pool& blocking_pool() {
    static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
    return *pool;
}

void wait_for_blocking_pool() {
    // One job per thread, each held until all have started: then no thread is still inside
    // an earlier job.
    std::latch started(kBlockingThreads);
    std::latch ended(kBlockingThreads);
    for (int i = 0; i < kBlockingThreads; ++i) {
        boost::asio::post(blocking_pool(), [&] {
            started.arrive_and_wait();
            ended.count_down();
        });
    }
    ended.wait();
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

}  // namespace ombrel::engine
