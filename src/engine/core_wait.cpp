#include "engine/core_wait.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/blocking.h"
#include "engine/sleep.h"
#include "ombrel/platform/process_info.h"
#include "ombrel/platform/tcp.h"
#include "store/log.h"

namespace ombrel::engine {

using namespace std::chrono_literals;

namespace {

// The core's output streams end with it; a helper of its own that kept them open must not
// hold the start up for long.
constexpr auto kOutputEnd = 1s;
// How long a core found sharing a port is given to show that it is exiting instead.
constexpr auto kExitingLook = 250ms;

}  // namespace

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
        pause = std::min<std::chrono::milliseconds>(pause + pause / 4, kLongestPause);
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

boost::asio::awaitable<CoreStart> wait_for_core_start(
    core::CoreChild& core, std::span<const std::uint16_t> ports, std::span<const std::uint16_t> own,
    std::chrono::steady_clock::time_point deadline, std::function<bool()> wanted,
    const std::shared_ptr<store::LogBuffer>& log, CoreRole role) {
    const std::uint32_t pid = core.pid();
    // What one look at the system's listeners finds: one of `own` at which another program
    // listens (beside the core or in its place), and one of `ports` at which another program
    // listens and the core does not. A helper the core has started listens for it.
    std::optional<std::uint16_t> shared, taken;
    const auto look_for_others = [&]() -> boost::asio::awaitable<void> {
        co_await run_blocking([&] {
            std::vector<std::uint32_t> core_processes{pid};
            for (const std::uint32_t child : platform::child_processes(pid))
                core_processes.push_back(child);
            const auto found = platform::port_listeners(core_processes, ports);
            if (!found) return;
            for (std::size_t i = 0; i < ports.size(); ++i) {
                const auto who = (*found)[i];
                const bool other = who == platform::PortListeners::beside ||
                                   who == platform::PortListeners::another;
                if (!taken && who == platform::PortListeners::another) taken = ports[i];
                if (!shared && other && std::find(own.begin(), own.end(), ports[i]) != own.end())
                    shared = ports[i];
            }
        });
    };
    CoreStart start{co_await wait_for_core_port(core, ports.front(), deadline, wanted)};
    // Every port must accept, not only the first: the core binds them one after another and
    // exits when one fails, so an answer at the first alone says nothing of the others. What
    // answers there may be another program, but a look for one before the rest answer would
    // race a core that is still on its way to failing for a reason of its own.
    const bool first_answered = start.wait == CoreWait::accepting;
    for (std::size_t next = 1; start.wait == CoreWait::accepting && next < ports.size();) {
        co_await run_blocking([&] {
            while (next < ports.size()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left <= 0ms || !platform::loopback_connects(ports[next], left)) return;
                ++next;
            }
        });
        if (next < ports.size())
            start.wait = co_await wait_for_core_port(core, ports[next++], deadline, wanted);
    }
    // Once all answer, or the wait has run out after the first did: another program may be at
    // any of them.
    if (start.wait == CoreWait::accepting || (first_answered && start.wait == CoreWait::timed_out))
        co_await look_for_others();
    const auto& output = core.output();
    // Whether the core shows within the limit that it has gone: its output ends with it, that
    // of a core that runs on does not; a core whose output nobody reads shows it by its exit.
    const auto gone_within = [&](std::chrono::milliseconds limit) -> boost::asio::awaitable<bool> {
        bool ended = false;
        co_await run_blocking([&] {
            if (output) {
                ended = output->wait_ended(limit);
            } else if (auto exited = core.wait_for(limit); exited && *exited) {
                ended = true;
            }
        });
        co_return ended;
    };
    if (taken) {
        // Another program listens at a port where the core does not: the core could not bind it
        // and is on its way out (one that is has closed its descriptors a moment before its
        // sockets go, and its own listener looks like another program's then). Its words once
        // its output has ended tell what it failed for, however slowly a busy machine lets it
        // go: it is given what is left of the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto going = gone_within(std::max<std::chrono::milliseconds>(left, kExitingLook));
        if (co_await std::move(going))
            start.wait = CoreWait::exited;
        else
            shared = taken;  // it runs on without that port, which stays the other program's
    } else if (shared) {
        // Another program listens beside the core; a core on its way out may show its listener
        // so for a moment, half closed.
        auto going = gone_within(kExitingLook);
        if (co_await std::move(going)) start.wait = CoreWait::exited;
    }
    if (start.wait == CoreWait::accepting)
        if (auto exited = core.try_wait(); exited && *exited) start.wait = CoreWait::exited;
    // A core that has exited lost a port only when it says so: another program at one of its
    // ports may well hold it while the core fails for a reason of its own (its
    // configuration, say), and starting it again on new ports would only fail once more.
    std::optional<std::uint16_t> unbound;
    if (start.wait == CoreWait::exited) {
        shared.reset();
        if (output) {
            co_await run_blocking([&] { (void)output->wait_ended(kOutputEnd); });
            unbound = output->unbound_port();
        }
    }
    if (!shared && !unbound) co_return start;
    // A disconnect that ended the core meanwhile leaves its ports to nobody: not a foreign
    // program's doing.
    if (wanted && !wanted()) co_return CoreStart{CoreWait::unwanted};
    start.lost_port = shared ? *shared : *unbound;
    const std::string port = std::to_string(start.lost_port);
    store::log_app(
        log, shared ? std::string(role.prefix) + "port " + port + " is held by another program"
                    : std::string(role.prefix) + "port " + port + " was taken before " +
                          std::string(role.name) + " could bind it");
    co_return start;
}

boost::asio::awaitable<void> reach_core_start_seam(const char* seam,
                                                   std::span<const std::uint16_t> ports) {
    std::string detail;
    for (const std::uint16_t port : ports)
        detail += (detail.empty() ? "" : " ") + std::to_string(port);
    co_await reach_seam(seam, std::move(detail));
}

bool may_start_again(int starts, const std::shared_ptr<store::LogBuffer>& log, CoreRole role) {
    if (starts >= kCoreStarts) return false;
    store::log_app(log, std::string(role.prefix) + std::string(role.name) +
                            " starts again on new ports (start " + std::to_string(starts + 1) +
                            " of " + std::to_string(kCoreStarts) + ")");
    return true;
}

}  // namespace ombrel::engine
