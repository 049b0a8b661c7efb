#pragma once
// Another program of the machine that takes a port a core is about to be given, in the moment
// between the port's pick and the core's bind: at a seam where the client starts a core
// ("connect: core starting", "pass: core starting"; its detail lists the ports, first the
// one the core is waited on), it takes one of them for each of the first `takes` starts. A
// taker listens as a SOCKS server, so that a test can see nothing of the client went through
// it. Holds what it took until it goes; one at a time (it holds the seams).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/seam_holder.h"
#include "support/socks5_server.h"

namespace ombrel::test {

class PortTaker {
  public:
    // alone: nobody else can bind the port (the core cannot start); beside: it lets another
    // listener share the port, as the core does, which then listens beside it.
    enum class Way { alone, beside };

    PortTaker(const std::string& seam, int takes, Way way, std::size_t index = 0);

    // The ports the core was to get at each start so far, in order.
    std::vector<std::vector<std::uint16_t>> starts() const;
    // The ports taken, one for each start taken from.
    std::vector<std::uint16_t> taken() const;
    // Whether anything asked any taker for a connection through it (a SOCKS CONNECT).
    bool carried_anything() const;

    // Whether each start taken from lost one port, logged once, in the order of the loss
    // lines among `lines` ("{prefix}port N is held by another program", "{prefix}port N was
    // taken before {core} could bind it"): the port taken, or one of that start's other ports
    // that the core found taken when it bound it (on a busy machine, a port the system picked
    // may be another program's by then). A port taken beside the core is found held.
    testing::AssertionResult lost_in_order(const std::vector<std::string>& lines,
                                           const std::string& prefix,
                                           const std::string& core) const;

  private:
    void at_start(std::string_view detail);

    const int takes_;
    const Way way_;
    const std::size_t index_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint16_t>> starts_;
    std::vector<std::unique_ptr<Socks5Server>> takers_;
    SeamHolder seams_;  // last: uninstalled before the rest goes
};

}  // namespace ombrel::test
