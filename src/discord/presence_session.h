#pragma once
// The connected phase of the presence: after a successful handshake it sends the current
// activity at once and again after each change (one message per burst of changes, after
// PresenceTimings::change_delay), answers pings, logs Discord's refusals, and ends when
// Discord closes the connection, the pipe fails, the application goes away, or a cleared
// activity has been sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "discord/ipc_stream.h"
#include "discord/presence_context.h"

namespace ombrel::discord {

// Why a connection ended; none only after a cleared activity was written.
using EndReason = std::optional<std::string>;

// Takes the connected pipe over and returns once the connection is over, the frame reader
// cancelled and the session's half of the pipe released. End reasons: a write's error text,
// "app closing", "Discord closed", the "message" of Discord's close frame or "closed".
asio::awaitable<EndReason> presence_session(std::unique_ptr<IpcStream> pipe,
                                            PresenceReceiver& presence,
                                            const PresenceContext& context);

// The "SET_ACTIVITY" command: {"args":{"activity":…|null,"pid":…},"cmd":"SET_ACTIVITY",
// "nonce":"<decimal>"}.
json::Value set_activity_message(const std::optional<json::Value>& activity, std::uint64_t nonce,
                                 std::uint32_t pid);

}  // namespace ombrel::discord
