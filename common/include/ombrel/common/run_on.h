#pragma once
// Blocking work handed to other threads (a pool) from a coroutine, which resumes on its own
// executor once the work is done.
//
// The awaiting side's hold on its executor is let go on the other thread right after the
// completion is queued, and not earlier: queueing still wakes one of the runtime's threads
// after the completion is in its queue, and without the hold that thread could resume the
// coroutine, find no more work and let its owner destroy the runtime meanwhile. An owner
// that stops its runtime while such a job runs waits for the job first (the blocking pool's
// wait_for_blocking_pool). (co_spawn onto the pool would let the pool's thread drop that hold
// at some later time of its own.)

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrel {

// Runs fn() on `where`; the awaiting coroutine resumes on its own executor once fn has
// returned, and an exception of fn comes back at the co_await. fn gives its results through
// what it captures by reference: the awaiting frame outlives the job.
template <class Fn>
boost::asio::awaitable<void> run_on(boost::asio::any_io_executor where, Fn fn) {
    static_assert(std::is_void_v<std::invoke_result_t<Fn&>>, "results go through captures");
    namespace asio = boost::asio;
    std::exception_ptr failure;
    // Named rather than a temporary of the co_await expression: GCC 12 may destroy such a
    // temporary twice.
    auto start = [&where, &fn, &failure](auto handler) {
        auto hold = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(where, [&fn, &failure, handler = std::move(handler),
                           hold = std::move(hold)]() mutable {
            try {
                fn();
            } catch (...) {
                failure = std::current_exception();
            }
            asio::post(hold.get_executor(), [handler = std::move(handler)]() mutable {
                std::move(handler)();
            });
            hold.reset();
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(start, asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ombrel
