#pragma once
// The open pipe sessions and how long each has waited on its client, so that no number of
// clients that connect and send nothing can fill the service: a session that waits on its
// client too long ends, and at the session limit the server ends the one that has waited
// longest to make room for the next client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ombrel/platform/pipe.h"

namespace ombrel::service {

// One session's connection and the watch on its client. The connection and the timer are
// used only on the session's strand (by the session, its watchdog, and an end that the
// server asks for); the rest may be read from any thread.
class SessionWatch : public std::enable_shared_from_this<SessionWatch> {
  public:
    using Clock = std::chrono::steady_clock;

    SessionWatch(boost::asio::any_io_executor strand, std::uint64_t number,
                 platform::PipeStream conn);

    const std::uint64_t number;
    const boost::asio::any_io_executor strand;
    platform::PipeStream conn;
    boost::asio::steady_timer timer;  // the current wait's time limit, for the watchdog
    bool finished = false;            // the session has ended; its watchdog ends too

    // Since when the session has waited on its client (for a whole request line, or for
    // the client to take a reply); nullopt while it does something else.
    std::optional<Clock::time_point> waiting_since() const;
    // Whether the wait may outlast the limit: a session that owns the tunnel waits for its
    // next request for as long as its client likes.
    bool wait_may_last() const { return may_last_; }
    bool ending() const { return ending_; }

    // By the session, on its strand: a wait on the client begins (the watchdog's time limit
    // starts) or ends.
    void wait_begins(Clock::duration limit, bool may_last);
    void wait_ends();

    // From any thread: the session ends at its next wait on its client, at once when it
    // waits now. False when it is ending already.
    bool end_soon();

  private:
    static constexpr Clock::rep kNotWaiting = -1;
    std::atomic<Clock::rep> since_{kNotWaiting};
    std::atomic<bool> may_last_{false};
    std::atomic<bool> ending_{false};
};

class Sessions {
  public:
    void add(const std::shared_ptr<SessionWatch>& session);
    void remove(const SessionWatch* session);

    // The sessions open and not ending.
    std::size_t active() const;

    // Ends the session that has waited longest on its client, among those that `keep` does
    // not keep; false when no such session waits.
    bool end_longest_waiting(const std::function<bool(std::uint64_t number)>& keep);

  private:
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<SessionWatch>> open_;
};

}  // namespace ombrel::service
