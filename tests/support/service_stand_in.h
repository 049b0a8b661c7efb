#pragma once
// A stand-in of the service on its pipe, in the test's own process, that keeps the state of
// its tunnel as the service does: whether sing-box runs, whether the kill switch is armed,
// which connection started the tunnel (its owner) and by what name. It carries out what
// changes the tunnel (start, stop, status, the end of a connection) one at a time, in the
// order the requests arrived, as the service's tunnel lock makes them wait for each other;
// "hello" is answered at once. It writes down, in order, what it did: each start, each stop
// and what it ended, each end of an owner's connection.
//
// A test may hold the starts (a start that comes to its turn waits, and everything after it
// with it), let sing-box die, make the starts fail, restart the service, take it down for a
// while (its process ended and not started again: no pipe) and bring it back, or freeze it
// (its process stopped: nothing answered, requests left waiting) and thaw it, when what
// waited is carried out late, also for clients that have given up meanwhile.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::test {

class ServiceStandIn {
  public:
    struct Options {
        // Whether it knows the tunnels' names: a named stop ends only the tunnel of that name.
        // Without, it answers as a service of an earlier version, which ignored the member:
        // what keeps the order is then the client's alone.
        bool names = true;
    };

    // The tunnel as the stand-in holds it.
    struct Tunnel {
        bool running = false;
        bool kill_switch = false;
        int owner = 0;  // the connection of the latest start; 0: none
        std::string name;
        std::uint16_t socks_port = 0;
        bool operator==(const Tunnel&) const = default;
    };

    explicit ServiceStandIn(Options options);
    ServiceStandIn() : ServiceStandIn(Options{}) {}
    ~ServiceStandIn();
    ServiceStandIn(const ServiceStandIn&) = delete;
    ServiceStandIn& operator=(const ServiceStandIn&) = delete;

    Tunnel tunnel() const;

    // What it did, in order: "start {connection}: {ok|error|refused error}" (with " kill
    // switch" when armed), "stop {connection}[ named]: ended the tunnel of {owner}|nothing
    // running|refused|failed", "end {connection}: tunnel removed|block kept" for an owner's
    // connection, "restarted", "went down", "came back", "froze", "thawed", "tunnel set".
    std::vector<std::string> history() const;
    // Requests as they arrived, before their turn (also while frozen): "{connection}
    // {request line}".
    std::vector<std::string> received() const;
    // Waits (bounded) until the condition holds.
    bool wait_for(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // A start that comes to its turn waits there until release_starts; meanwhile `held` is
    // true.
    void hold_starts();
    void release_starts();
    bool start_held() const;
    // sing-box exits on its own; an armed kill switch stays.
    void tunnel_dies();
    // The service restarts: every open connection ends (a client's next write or read on it
    // fails), requests not yet carried out are dropped, the tunnel and its kill-switch block
    // go (a restarted service has removed its filters), and new connections are served at
    // once, numbered on. Held starts stay held, failing ones fail.
    void restart();
    // The service goes down and stays down: as at a restart, every open connection ends,
    // requests not yet carried out are dropped and the tunnel and its block go (the filters
    // go with the process), and moreover the pipe is gone, so that a client's connect finds
    // none ("service_missing") until come_back. A no-op while down.
    void go_down();
    // The service is started again: the pipe is there and new connections are served at
    // once, numbered on from before the outage, with no tunnel and no block. A no-op while up.
    void come_back();
    // The service's process is stopped until thaw: nothing is answered, "hello" included,
    // and nothing is carried out; new connections are still accepted and their requests read
    // (received lists them) and queued in the order they arrived, so that a client's exchange
    // runs into its time limit. A restart or an outage ends the freeze with the process; a
    // freeze while down holds the process that comes back.
    void freeze();
    // The process goes on: what was queued is carried out, late, in the order it arrived, even
    // for a connection its client has closed meanwhile (the reply is lost), and after it the
    // end of that connection, as the owner rule would (the tunnel goes unless the block holds
    // it).
    void thaw();
    bool frozen() const;
    // Every later start fails with this error (none: they succeed again), also after a
    // restart or an outage.
    void fail_starts(std::optional<std::string> error);
    // The next start is refused with this error and changes nothing but its owner and name,
    // which the service takes before it tries: a kill switch that cannot be armed over a
    // tunnel that runs on.
    void refuse_next_start(std::string error);
    // The next `count` stops fail with this error, and end nothing.
    void fail_stops(int count, std::string error);
    // The tunnel is now this, as another program's start may have left it: what the status
    // reports and a stop ends.
    void set_tunnel(Tunnel tunnel);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace ombrel::test
