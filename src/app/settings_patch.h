#pragma once
// The only way the page changes the user's settings.

#include <cstdint>

#include "ombrel/common/json.h"
#include "ombrel/common/result.h"

namespace ombrel::app {

class App;

// Lays the patch (any JSON value; only an object changes anything, and never the saved
// proxy backup) over the settings and reads the result back as whole settings: a value of
// the wrong type or range rejects the whole patch with the reader's message ("invalid type:
// {}, expected {}", "invalid value: {}, expected {}"), as does a `mode` other than "proxy"
// or "tun". Then, in order:
//  - a changed kill switch goes at once to the service over the open tunnel's own pipe (over
//    a new one when the service ended that pipe), outside the state lock, under the tunnel
//    lane, while no connect or disconnect has come since the change arrived (`arrival`: the
//    generation then), checked before each try: otherwise it gives way, and a connect since,
//    live by now with the other kill switch, reconnects. Its failure rejects the patch with
//    "tun:{service client's code or the service's answer}" and the settings stay; the tunnel
//    record is then unknown (nothing, where no service is there), for the watchdog to make
//    the tunnel again. A session that succeeded after a command came meanwhile is closed,
//    the record keeping a block it armed for that command's exchange;
//  - a kill-switch block that the new settings no longer ask for (kill switch off, or a mode
//    other than "tun") is lifted: under the tunnel lane and while no connect or disconnect
//    has come since, the tunnel's pipe is closed and the service told to stop the tunnel in
//    force; the record becomes "off" only once the service has stopped (or is not there),
//    otherwise the block stays and the failure is logged;
//  - the settings are stored and saved; a changed language refreshes the addresses, a
//    changed `autostart` switches start with Windows; the state is published;
//  - a changed mode or routing list reconnects a live connection to its server; during a
//    connect, such a change, or a changed kill switch in TUN mode, starts the attempt's
//    sequence again towards its own target (its group, or its server), since the attempt
//    took the old settings.
// Patches run one at a time. Blocks its caller for the service's exchanges (run it off the
// main thread); the new snapshot. Takes the state lock itself.
Result<json::Value> apply_settings(App& app, json::Value patch, std::uint64_t arrival);

}  // namespace ombrel::app
