// Ports claimed among every test process on the machine: two test runs side by side (or two
// test programs of one run) pick their "unused" ports from the same range, and a port that one
// has chosen stays free until its core binds it, so the other could choose it too.
#pragma once

#include <cstdint>

namespace ombrel::test {

// Claims the port for this process, or says that another test process holds it.
bool claim_port_machine_wide(std::uint16_t port);
// Gives a claimed port back.
void release_port_machine_wide(std::uint16_t port);

}  // namespace ombrel::test
