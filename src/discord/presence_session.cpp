#include "discord/presence_session.h"

#include <exception>
#include <random>
#include <tuple>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discord/ipc_io.h"
#include "ombrel/platform/process_info.h"

namespace ombrel::discord {
namespace {

// One item of the frame queue: a frame, or (with an error) the end of the stream.
struct QueuedFrame {
    boost::system::error_code end;
    IpcFrame frame;
};

class Session {
  public:
    Session(PresenceReceiver& presence, const PresenceContext& context, IpcStream& writer,
            FrameChannel& frames)
        : presence_(presence),
          context_(context),
          writer_(writer),
          frames_(frames),
          rng_(std::random_device{}()) {}

    asio::awaitable<EndReason> run() {
        for (;;) {
            // Send step: the value latest by now carries every change since the last send.
            const std::optional<json::Value> activity = presence_.latest();
            ++nonce_;
            auto written = co_await discord_pipe_io(
                writer_, kOpFrame,
                set_activity_message(activity, nonce_, platform::current_process_id()),
                context_.timings.io_timeout);
            if (!written) co_return written.error();
            if (!activity) co_return std::nullopt;

            if (auto ended = co_await listen()) co_return *ended;

            // The activity changed: wait, watching nothing, so a burst gives one message.
            asio::steady_timer delay(co_await asio::this_coro::executor,
                                     context_.timings.change_delay);
            co_await delay.async_wait(asio::use_awaitable);
        }
    }

  private:
    // Waits for a newer activity (nullopt) or handles frames until one ends the connection
    // (its end reason). When both are ready, a coin decides which is handled first.
    asio::awaitable<std::optional<std::string>> listen() {
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            const std::optional<bool> change = presence_.poll_changed();
            if (!pending_) take_queued();
            if (change || pending_) {
                const bool presence_first =
                    change && (!pending_ || std::bernoulli_distribution(0.5)(rng_));
                if (presence_first) {
                    if (!*change) co_return "app closing";
                    co_return std::nullopt;
                }
                QueuedFrame item = std::move(*pending_);
                pending_.reset();
                if (auto ended = co_await handle(std::move(item))) co_return ended;
                continue;
            }
            // Neither is ready: wait for the first. A frame received by the wait is kept even
            // when the presence won the race, so no frame is ever lost.
            auto [order, presence_error, changed, end, frame] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, presence_.changed(), asio::deferred),
                    frames_.async_receive(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            std::ignore = order;
            std::ignore = presence_error;
            std::ignore = changed;
            if (!end || end == asio::error::eof)
                pending_.emplace(QueuedFrame{end, std::move(frame)});
        }
    }

    void take_queued() {
        frames_.try_receive([this](boost::system::error_code end, IpcFrame frame) {
            pending_.emplace(QueuedFrame{end, std::move(frame)});
        });
    }

    // An end reason when the frame ends the connection.
    asio::awaitable<std::optional<std::string>> handle(QueuedFrame item) {
        if (item.end) co_return "Discord closed";
        const json::Value& value = item.frame.value;
        switch (item.frame.opcode) {
            case kOpClose:
                co_return std::string(json::string_member(value, "message").value_or("closed"));
            case kOpPing: {
                // The value goes back re-serialised, not as the bytes received.
                auto written =
                    co_await discord_pipe_io(writer_, kOpPong, value, context_.timings.io_timeout);
                if (!written) co_return written.error();
                co_return std::nullopt;
            }
            default:
                if (json::string_member(value, "evt") == "ERROR") {
                    const json::Value* data = json::member(value, "data");
                    auto message = data ? json::string_member(*data, "message") : std::nullopt;
                    log_discord(context_,
                                "Discord refused the status: " + peer_text(message.value_or("?")));
                }
                // Everything else, the replies to our commands included, is dropped.
                co_return std::nullopt;
        }
    }

    PresenceReceiver& presence_;
    const PresenceContext& context_;
    IpcStream& writer_;
    FrameChannel& frames_;
    std::uint64_t nonce_ = 0;
    // A frame (or the end mark) taken from the queue but not handled yet; the oldest one.
    std::optional<QueuedFrame> pending_;
    std::minstd_rand rng_;
};

}  // namespace

json::Value set_activity_message(const std::optional<json::Value>& activity, std::uint64_t nonce,
                                 std::uint32_t pid) {
    json::Value args = json::Value::object();
    args["activity"] = activity ? *activity : json::Value(nullptr);
    args["pid"] = pid;
    json::Value message = json::Value::object();
    message["args"] = std::move(args);
    message["cmd"] = "SET_ACTIVITY";
    message["nonce"] = std::to_string(nonce);
    return message;
}

asio::awaitable<EndReason> presence_session(std::unique_ptr<IpcStream> pipe,
                                            PresenceReceiver& presence,
                                            const PresenceContext& context) {
    auto executor = co_await asio::this_coro::executor;
    // Both halves are the one pipe, which closes once the reader and the session have both
    // let go of it.
    std::shared_ptr<IpcStream> write_half(std::move(pipe));
    auto frames = std::make_shared<FrameChannel>(executor, kFrameChannelCapacity);
    auto cancel_reader = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executor, discord_frame_reader(write_half, frames),
                   asio::bind_cancellation_slot(cancel_reader->slot(),
                                                [cancel_reader](std::exception_ptr) {}));

    // Runs however the session ends: the reader is cancelled (the signal is emitted on this
    // strand, where the reader runs too), the queue closed, then the write half released.
    struct Cleanup {
        std::shared_ptr<asio::cancellation_signal> cancel_reader;
        std::shared_ptr<FrameChannel> frames;
        std::shared_ptr<IpcStream>& write_half;
        ~Cleanup() {
            cancel_reader->emit(asio::cancellation_type::terminal);
            release_frame_channel(*frames);
            write_half.reset();
        }
    } cleanup{cancel_reader, frames, write_half};

    Session session(presence, context, *write_half, *frames);
    co_return co_await session.run();
}

}  // namespace ombrel::discord
