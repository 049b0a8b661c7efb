#pragma once
// The blocking pool: threads apart from the runtime's workers for the calls that block
// (process stops, pipe exchanges, registry and file work), so that a slow one never stalls
// the tasks that share the runtime.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrel::engine {

// The process's pool; its threads live until the process ends.
boost::asio::thread_pool& blocking_pool();

// Runs fn() on the blocking pool; the awaiting task resumes on its own executor once fn has
// returned. An exception of fn comes back at the co_await. fn gives its results through what
// it captures by reference: the awaiting frame outlives the job.
template <class Fn>
boost::asio::awaitable<void> run_blocking(Fn fn) {
    static_assert(std::is_void_v<std::invoke_result_t<Fn&>>, "results go through captures");
    return boost::asio::co_spawn(
        blocking_pool(),
        [fn = std::move(fn)]() mutable -> boost::asio::awaitable<void> {
            fn();
            co_return;
        },
        boost::asio::use_awaitable);
}

}  // namespace ombrel::engine
