#pragma once
// What the presence needs of the application: where its log lines go, and its timings.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discord/ipc_io.h"
#include "ombrel/common/channels.h"
#include "store/log.h"

namespace ombrel::discord {

// The receiving end of the presence channel: the current Discord activity (a JSON object),
// or none while nothing is to be shown. The session and the task share it, so a value the
// session has read counts as seen for the task too.
using PresenceReceiver = LatestReceiver<std::optional<json::Value>>;

struct PresenceTimings {
    // The limit of each frame write and of the handshake's read.
    IpcDuration io_timeout = kIpcTimeout;
    // After a change of the activity, the session waits this long before sending, so a burst
    // of changes gives one message.
    IpcDuration change_delay = std::chrono::seconds(2);
    // The wait after every attempt and every session before the pipes are tried again.
    IpcDuration reconnect_delay = std::chrono::seconds(15);
};

struct PresenceContext {
    // The application's log ring; every line also goes to the log file once it is set.
    std::shared_ptr<store::LogBuffer> log_ring;
    PresenceTimings timings;
};

// Logs "discord: {message}" as one of the application's own lines (log_app).
void log_discord(const PresenceContext& context, std::string_view message);

// Text that came from the Discord client, made fit for one log line: control characters
// escaped and the length capped, so a peer cannot flood the log ring with one message.
std::string peer_text(std::string_view text);

}  // namespace ombrel::discord
