// Stand-in until the disconnect lands: there is nothing to end.
#include "engine/disconnect.h"

namespace ombrel::engine {

void stop_connection(state::AppState&) {}

void tunnel_teardown(state::AppState&, bool) {}

}  // namespace ombrel::engine
