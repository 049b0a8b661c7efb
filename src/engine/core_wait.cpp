#include "engine/core_wait.h"

#include <algorithm>

#include "engine/blocking.h"
#include "engine/sleep.h"
#include "ombrel/platform/tcp.h"

namespace ombrel::engine {

using namespace std::chrono_literals;

boost::asio::awaitable<CoreWait> wait_for_core_port(core::CoreChild& core, std::uint16_t port,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::function<bool()> wanted) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kFirstPause = 2ms;
    constexpr auto kLongestPause = 100ms;
    auto pause = std::chrono::milliseconds(kFirstPause);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) co_return CoreWait::timed_out;
        co_await sleep_for(std::min(pause, left));
        pause = std::min<std::chrono::milliseconds>(pause + pause / 2, kLongestPause);
        if (wanted && !wanted()) co_return CoreWait::unwanted;
        if (auto exited = core.try_wait(); exited && *exited) co_return CoreWait::exited;
        const auto limit =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (limit <= 0ms) co_return CoreWait::timed_out;
        bool accepting = false;
        co_await run_blocking([&] { accepting = platform::loopback_connects(port, limit); });
        if (accepting) co_return CoreWait::accepting;
    }
}

}  // namespace ombrel::engine
