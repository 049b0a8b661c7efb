#pragma once
// The wait for a core that has just started until its first inbound accepts.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/core_child.h"

namespace ombrel::engine {

// How the wait ended.
enum class CoreWait { accepting, exited, timed_out, unwanted };

// Looks until a loopback connect to `port` succeeds: the first look a couple of milliseconds
// after the call, the pauses then growing by half up to 100 ms (a core usually accepts within
// tens of milliseconds, and a late first look would add its whole pause to every start). All
// within the one `deadline`: each connect may take only what is left of it. Before each look
// `wanted` (when given) is asked, false ending the wait as unwanted, and a core that has
// exited ends it as exited. The connects run on the blocking pool.
boost::asio::awaitable<CoreWait> wait_for_core_port(core::CoreChild& core, std::uint16_t port,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::function<bool()> wanted = {});

}  // namespace ombrel::engine
