#pragma once
// Runs Asio coroutines in tests with a time limit, on a few threads.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/blocking.h"
#include "http/http_client.h"

namespace ombrel::test {

// An io_context run by its own threads for the fixture's life.
class IoThreads {
  public:
    explicit IoThreads(int threads = 2) : work_(io_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // An HTTP exchange or a blocking job that one of its coroutines started hands its
    // completion back to this io_context: the threads end first, so that nothing starts
    // another, then what was started ends before the io_context goes.
    ~IoThreads() {
        stop();
        ::ombrel::http::wait_for_exchanges();
        ::ombrel::engine::wait_for_blocking_pool();
    }
    // Ends the threads; what is queued afterwards stays queued until the io_context goes.
    void stop() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Starts the coroutine that the function object returns. The function object is kept
    // alive until the coroutine ends, so a lambda's captures stay valid (a lambda that is
    // called at once and left to die would leave its coroutine with dangling captures).
    template <class F>
    auto spawn(F&& f) {
        return boost::asio::co_spawn(io_, std::forward<F>(f), boost::asio::use_future);
    }

    // Runs the coroutine to its end; throws (failing the test) when it takes longer than
    // the limit.
    template <class F>
    auto run(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto future = spawn(std::forward<F>(f));
        if (future.wait_for(limit) != std::future_status::ready)
            throw std::runtime_error("coroutine did not finish in time");
        return future.get();
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Runs the coroutine that the function object returns on a runtime of the calling thread
// until the runtime has no work left (also work that its operations still hold after it
// ended), and returns its result. For one-off operations; no time limit of its own.
template <class F>
auto run_to_end(F&& f) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::forward<F>(f), boost::asio::use_future);
    io.run();
    return future.get();
}

}  // namespace ombrel::test
