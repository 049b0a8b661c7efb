#include "support/port_claim.h"

namespace ombrel::test {

// Each run's Windows tests have a Wine prefix, and so a Wine server, of their own: the
// claims within the process and the port check decide there.
bool claim_port_machine_wide(std::uint16_t) { return true; }

void release_port_machine_wide(std::uint16_t) {}

}  // namespace ombrel::test
