#pragma once
// A server on the service's pipe in the test's own process, on one thread of its own: it
// accepts every connection, numbers them from 1 (on across a time without the pipe) and runs
// a session for each. What stands in for the service (a scripted one, one that keeps the
// tunnel's state) is the session.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace ombrel::platform {
class PipeStream;
}

namespace ombrel::test {

class PipeStandIn {
  public:
    // Runs on the stand-in's thread for each connection; the connection closes when it ends.
    using Session =
        std::function<boost::asio::awaitable<void>(platform::PipeStream& stream, int connection)>;
    // Called as a connection is accepted, before its session runs.
    using Accepted = std::function<void(int connection)>;

    // Listens on the service's pipe (in the pipe folder of the environment); the first instance
    // exists before the constructor returns, so a client never misses it.
    explicit PipeStandIn(Session session, Accepted accepted = {});
    // Closes the listener and every open connection, and waits (bounded) for the sessions.
    ~PipeStandIn();
    // On the stand-in's thread: runs `first`, then closes every open connection, as the end
    // of the process that serves the pipe would; the listener goes on accepting new ones.
    // Returns once done.
    void end_connections(const std::function<void()>& first);
    // The same, with the pipe gone as well until come_back, as while the process is not
    // started again: a client's connect finds no pipe (as PipeConnectFailure::not_found).
    // Returns once nothing more is accepted.
    void go_down(const std::function<void()>& first);
    // Listens on the pipe again, the connections numbered on from before; a no-op while it
    // listens. Throws when the pipe cannot be made.
    void come_back();
    PipeStandIn(const PipeStandIn&) = delete;
    PipeStandIn& operator=(const PipeStandIn&) = delete;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// The lines a client writes on a connection, one at a time, each without its "\n".
class PipeLines {
  public:
    explicit PipeLines(platform::PipeStream& stream) : stream_(stream) {}
    // The next whole line; none once the connection has ended. What follows the last "\n"
    // at the end is no line.
    boost::asio::awaitable<std::optional<std::string>> next();

  private:
    platform::PipeStream& stream_;
    std::string pending_;
};

}  // namespace ombrel::test
