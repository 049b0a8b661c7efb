/*
 * Runs the presence task's outer loop on one strand. While the channel holds an activity, it finds
 * a Discord pipe, handshakes, runs presence_session on the accepted pipe, logs how it ended, then
 * backs off. back_off and presence_loop share one random generator, which breaks ties between a
 * passed delay and a change. discord_handshake and connect_discord each return one ConnectResult.
 */
#include "discord/presence_task.h"

#include <chrono>
#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discord/ipc_io.h"
#include "discord/presence_session.h"

namespace ombrel::discord {
namespace {

using namespace asio::experimental::awaitable_operators;

inline constexpr int kDiscordPipeCount = 10;

// Waits reconnect_delay or until a newer activity is stored; false when the sending end has
// gone. When both are ready, a coin decides which counts.
asio::awaitable<bool> back_off(PresenceReceiver& presence, IpcDuration delay,
                               std::minstd_rand& rng) {
    // The deadline is fixed once, so the loop's further waits never stretch the total delay.
    const auto deadline = std::chrono::steady_clock::now() + delay;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    for (;;) {
        const bool delay_passed = std::chrono::steady_clock::now() >= deadline;
        const std::optional<bool> change = presence.poll_changed();
        if (delay_passed || change) {
            // Example: the delay has passed and a change with value false (sender gone) is ready.
            // If the coin picks the change, the result is false. Otherwise the result is true, and
            // the next loop pass sees the closed channel.
            const bool change_first =
                change && (!delay_passed || std::bernoulli_distribution(0.5)(rng));
            co_return change_first ? *change : true;
        }
        // Whichever wait completes first cancels the other; the loop then re-polls instead of
        // trusting which one won.
        co_await (timer.async_wait(asio::use_awaitable) || presence.changed());
    }
}

asio::awaitable<void> presence_loop(PresenceContext context, PresenceReceiver presence) {
    // Reset on each accepted handshake, so a refusal after a later success is logged again.
    bool refusal_logged = false;
    std::minstd_rand rng(std::random_device{}());
    for (;;) {
        if (!presence.latest()) {
            // With no activity nothing connects; false from changed() means the sending end is
            // gone.
            if (!co_await presence.changed()) co_return;
            continue;
        }
        ConnectResult result = co_await connect_discord(context.timings.io_timeout);
        if (result) {
            DiscordConnection& connection = result.value();
            refusal_logged = false;
            log_discord(context, "connected to Discord (" + peer_text(connection.user_name) + ")");
            EndReason reason =
                co_await presence_session(std::move(connection.pipe), presence, context);
            // A reason of none means a cleared activity was written, not a loss.
            log_discord(context, reason ? "connection to Discord lost: " + peer_text(*reason)
                                        : std::string("status cleared"));
        } else {
            const ConnectFailure& failure = result.error();
            // A missing Discord is the usual case and is not worth a line.
            if (failure.kind == ConnectFailure::NotAccepted && !refusal_logged) {
                log_discord(context,
                            "Discord did not accept the connection: " + peer_text(failure.text));
                refusal_logged = true;
            }
        }
        // Runs after a session as well as after a failed attempt.
        if (!co_await back_off(presence, context.timings.reconnect_delay, rng)) co_return;
    }
}

}  // namespace

asio::awaitable<ConnectResult> discord_handshake(std::unique_ptr<IpcStream> pipe,
                                                 std::string client_id, IpcDuration io_timeout) {
    json::Value hello = json::Value::object();
    hello["client_id"] = std::move(client_id);
    hello["v"] = 1;
    // Captures pipe by reference, so the reset closes the caller's pipe before the failure is
    // returned.
    auto refuse = [&pipe](std::string text) {
        pipe.reset();  // closed before the failure is given
        return ConnectResult{ConnectFailure{ConnectFailure::NotAccepted, std::move(text)}};
    };
    auto written = co_await discord_pipe_io(*pipe, kOpHandshake, hello, io_timeout);
    if (!written) co_return refuse(written.error());
    auto reply = co_await with_ipc_timeout(read_ipc_frame(*pipe), io_timeout);
    if (!reply) co_return refuse(reply.error());

    const json::Value& value = reply->value;
    // Only a kOpFrame whose "evt" is "READY" counts as accepted; any other reply is a refusal.
    if (reply->opcode == kOpFrame && json::string_member(value, "evt") == "READY") {
        std::string user_name = "?";
        // Reads data.user.username, falling back to "?" when any level is missing.
        if (const json::Value* data = json::member(value, "data"))
            if (const json::Value* user = json::member(*data, "user"))
                user_name = json::string_member(*user, "username").value_or("?");
        co_return DiscordConnection{std::move(pipe), std::move(user_name)};
    }
    auto message = json::string_member(value, "message");
    // Without a "message" string, the whole reply as compact JSON becomes the refusal text.
    co_return refuse(message ? std::string(*message) : json::to_compact(value));
}

asio::awaitable<ConnectResult> connect_discord(IpcDuration io_timeout) {
    auto executor = co_await asio::this_coro::executor;
    for (int number = 0; number < kDiscordPipeCount; ++number) {
        // No retry and no wait: a missing, busy or refused pipe moves on to the next number.
        auto pipe = open_discord_pipe(executor, number);
        // A pipe that fails to open is skipped. The first one that opens decides the result, even
        // when its handshake is refused.
        if (!pipe) continue;
        co_return co_await discord_handshake(std::move(pipe).value(), kDiscordClientId, io_timeout);
    }
    // The text stays empty: presence_loop logs nothing for NoPipe.
    co_return ConnectFailure{ConnectFailure::NoPipe, {}};
}

asio::awaitable<void> discord_presence_task(PresenceContext context, PresenceReceiver presence) {
    // One strand for the task, its sessions and their reader tasks: a pipe's read and write
    // halves are then never driven from two threads at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Awaited, so the task lasts exactly as long as the loop.
    co_await asio::co_spawn(strand, presence_loop(std::move(context), std::move(presence)),
                            asio::use_awaitable);
}

}  // namespace ombrel::discord
