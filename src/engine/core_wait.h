#pragma once
// The wait for a core that has just started until its first inbound accepts, and the look at
// whether the start kept its ports: a port is picked free and released before the core binds
// it, so another program can take it first (on Windows the picked ports come from the range
// every outgoing connection uses).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/core_child.h"

namespace ombrel::store {
class LogBuffer;
}

namespace ombrel::engine {

// How the wait ended.
enum class CoreWait { accepting, exited, timed_out, unwanted };

// Looks until a loopback connect to `port` succeeds: the first look a couple of milliseconds
// after the call, the pauses then growing by a quarter up to 100 ms (a core usually accepts
// within tens of milliseconds, and each look that comes late adds what it missed by to every
// start: growing by half, a core that accepted at 43 ms was seen at 64). All
// within the one `deadline`: each connect may take only what is left of it. Before each look
// `wanted` (when given) is asked, false ending the wait as unwanted, and a core that has
// exited ends it as exited. The connects run on the blocking pool.
boost::asio::awaitable<CoreWait> wait_for_core_port(core::CoreChild& core, std::uint16_t port,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::function<bool()> wanted = {});

// Starts of a core in all, the first included, while each start loses a port. A port is lost
// only in the moment between its pick and the core's bind, and every start picks afresh, so
// two losses in a row are already rare on a busy machine; a third means something takes the
// ports as fast as they are handed out (ports running short, a program that binds whatever
// comes free), where more starts would only put the failure off.
inline constexpr int kCoreStarts = 3;

// Whose start it is, for the log: "{prefix}port N ..." and "{prefix}{name} starts again ...".
struct CoreRole {
    std::string_view prefix;  // "" for the connection's core
    std::string_view name;    // "the core", "the probe core"
};

// How a start ended: the wait, and the port it lost to another program, if any (0: none).
struct CoreStart {
    CoreWait wait = CoreWait::timed_out;
    std::uint16_t lost_port = 0;
};

// The whole wait for a core started on `ports`: wait_for_core_port on the first of them, then
// on each of the others in turn (a single connect each while they accept); then, once all
// accept (or the wait has run out after the first did), one look at who listens there (`own`
// are those of `ports` that must be the core's alone: the core lets its ports be shared), and
// then whether the core has exited meanwhile. Another program at the first port cuts nothing
// short: a core that fails (a port it cannot bind, its configuration) exits before its other
// ports answer, and is judged by its words however late a busy machine lets it exit. Nor does
// another program that answers at any port where the core does not listen: the core could not
// bind it, and is given what is left of the wait to show that it has gone (its output ends;
// one whose output nobody reads, its process); one that runs on lost the port. A core found
// sharing one of `own` is given a moment to show that it is exiting instead: one on its way
// out has closed its descriptors just before its sockets go, and its own listener then looks
// like another program's.
// A core that has exited lost a port when its output, read to its end (at most a second),
// names a port it could not bind: its own words, which no other program's timing can blur (a
// look at its ports after the exit misses a taker that has let go again, and can meet a port
// still held by one of the core's own helpers). A lost port is logged, "{prefix}port N is
// held by another program" or "{prefix}port N was taken before {name} could bind it"; a core
// that exited for another reason (its configuration, say) is exited with no lost port, even
// while another program holds one of its ports, and so is one whose output nobody reads.
// `wanted` is asked once more before a loss is told: false gives unwanted.
boost::asio::awaitable<CoreStart> wait_for_core_start(
    core::CoreChild& core, std::span<const std::uint16_t> ports, std::span<const std::uint16_t> own,
    std::chrono::steady_clock::time_point deadline, std::function<bool()> wanted,
    const std::shared_ptr<store::LogBuffer>& log, CoreRole role);

// Reaches the seam `seam` with the ports a core is about to be given ("P1 P2 ..."), so that a
// test can take one of them in the moment a program of the machine could.
boost::asio::awaitable<void> reach_core_start_seam(const char* seam,
                                                   std::span<const std::uint16_t> ports);

// After a start that lost a port, the `starts`-th: true, with "{prefix}{name} starts again on
// new ports (start {n} of 3)" logged, while a further start is allowed; false after the last.
bool may_start_again(int starts, const std::shared_ptr<store::LogBuffer>& log, CoreRole role);

}  // namespace ombrel::engine
