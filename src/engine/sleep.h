#pragma once
// A pause of the calling task on its own executor; no thread is held while it waits.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace ombrel::engine {

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace ombrel::engine
