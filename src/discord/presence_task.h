#pragma once
// Discord rich presence: one long-lived task that shows the latest activity of the presence
// channel in the Discord desktop client on this machine, over Discord's local IPC pipe. It
// reports only to the application log, each line "discord: …".

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "discord/ipc_stream.h"
#include "discord/presence_context.h"
#include "ombrel/common/result.h"

namespace ombrel::discord {

// The Discord application whose name and images the presence shows. No application is
// registered for the client yet; Discord refuses this id, and the log says so once.
inline constexpr const char* kDiscordClientId = "0";

// A connection whose handshake Discord accepted: the whole pipe, and the user's name ("?"
// when the reply has none).
struct DiscordConnection {
    std::unique_ptr<IpcStream> pipe;
    std::string user_name;
};

struct ConnectFailure {
    enum Kind { NoPipe, NotAccepted };
    Kind kind = NoPipe;
    std::string text;  // why the handshake failed (NotAccepted)
};

using ConnectResult = Result<DiscordConnection, ConnectFailure>;

// Opens the Discord pipe of the given number (0 to 9) on the executor, at once or not at all.
Result<std::unique_ptr<IpcStream>> open_discord_pipe(const asio::any_io_executor& executor,
                                                     int number);

// Sends the handshake and reads Discord's reply, each within io_timeout. On failure the pipe
// is closed before the result is given.
asio::awaitable<ConnectResult> discord_handshake(std::unique_ptr<IpcStream> pipe,
                                                 std::string client_id, IpcDuration io_timeout);

// The first of the pipes 0 to 9 that opens, then the handshake on it; NoPipe when none opens.
asio::awaitable<ConnectResult> connect_discord(IpcDuration io_timeout);

// The presence task. While the channel holds an activity it connects, runs the session, and
// after every attempt and session waits reconnect_delay or until the activity changes. A
// missing Discord is not logged; a refused handshake is logged once until one is accepted.
// It ends only when the channel's sending end is gone. All of its work runs on one strand of
// the caller's executor.
asio::awaitable<void> discord_presence_task(PresenceContext context, PresenceReceiver presence);

}  // namespace ombrel::discord
