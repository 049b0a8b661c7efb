#include "support/engine_harness.h"

namespace ombrel::test {

// The tunnel cannot come up under Wine: the service's adapter is never found there.
bool EngineHarness::real_service() {
    return false;
}

}  // namespace ombrel::test
