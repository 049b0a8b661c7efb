#pragma once
// The blocking pool: threads apart from the runtime's workers for the calls that block
// (process stops, pipe exchanges, registry and file work), so that a slow one never stalls
// the tasks that share the runtime.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrel::engine {

// The process's pool; its threads live until the process ends.
boost::asio::thread_pool& blocking_pool();

// Runs fn() on the blocking pool and resumes the awaiting task on its own executor with
// fn's result. An exception of fn reaches the awaiting task.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    if constexpr (std::is_void_v<R>) {
        co_await boost::asio::co_spawn(
            blocking_pool(), [&fn]() -> boost::asio::awaitable<void> { fn(); co_return; },
            boost::asio::use_awaitable);
    } else {
        // Carried in an optional: the spawn needs a result it can make empty.
        auto result = co_await boost::asio::co_spawn(
            blocking_pool(),
            [&fn]() -> boost::asio::awaitable<std::optional<R>> { co_return fn(); },
            boost::asio::use_awaitable);
        co_return std::move(*result);
    }
}

}  // namespace ombrel::engine
