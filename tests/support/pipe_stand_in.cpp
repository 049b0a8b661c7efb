#include "support/pipe_stand_in.h"

#include <atomic>
#include <list>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "ombrel/common/service_protocol.h"
#include "ombrel/platform/pipe.h"
#include "support/async.h"
#include "support/sandbox.h"

namespace ombrel::test {

namespace asio = boost::asio;

struct PipeStandIn::State {
    Session session;
    Accepted accepted;
    std::optional<platform::PipeListener> listener;
    std::list<platform::PipeStream*> open;  // sessions' streams, closed at the end
    // Whether the pipe is there: false once the listener has closed, for an outage or for good.
    bool listening = false;
    int next = 1;  // the next connection's number, kept across an outage
    std::atomic<int> running{0};
    std::atomic<bool> serving{false};  // the accepting loop runs
    IoThreads io{1};  // one thread: the coroutines never run at once; last, so it stops first

    void close_open() {
        for (auto* stream : open) stream->close();
    }

    asio::awaitable<void> run(platform::PipeStream stream, int n) {
        auto it = open.insert(open.end(), &stream);
        auto serving = session(stream, n);  // apart from the co_await, for GCC 12
        co_await std::move(serving);
        open.erase(it);
    }

    asio::awaitable<void> serve() {
        while (listening && listener->create_instance()) {
            auto connection = co_await listener->accept();
            // One accepted just before the listener closed goes with the rest: otherwise it
            // would outlive the pipe, and the loop would make the pipe again.
            if (!connection || !listening) break;
            const int n = next++;
            if (accepted) accepted(n);
            ++running;
            asio::co_spawn(
                io.executor(),
                [this, c = std::move(*connection), n]() mutable -> asio::awaitable<void> {
                    auto serving = run(std::move(c), n);
                    co_await std::move(serving);
                    --running;
                },
                asio::detached);
        }
        serving = false;
        --running;
    }

    // The pipe's first instance exists before this returns, so a client never misses it.
    Result<void> listen() {
        if (auto made = listener->create_instance(); !made) return made;
        listening = true;
        serving = true;
        ++running;
        asio::co_spawn(io.executor(), serve(), asio::detached);
        return {};
    }

    // Closes the listener first: a client whose connection has just ended and that connects
    // again at once finds no pipe instead of a connection of the same run.
    void stop_listening() {
        listening = false;
        listener->close();
    }
};

PipeStandIn::PipeStandIn(Session session, Accepted accepted) : state_(std::make_shared<State>()) {
    state_->session = std::move(session);
    state_->accepted = std::move(accepted);
    auto listener = platform::PipeListener::open(state_->io.executor(), kPipeName,
                                                 "D:P(A;;GA;;;SY)(A;;GA;;;OW)");
    if (!listener) throw std::runtime_error(listener.error());
    state_->listener.emplace(std::move(*listener));
    if (auto listening = state_->listen(); !listening) throw std::runtime_error(listening.error());
}

PipeStandIn::~PipeStandIn() {
    auto& s = *state_;
    asio::post(s.io.executor(), asio::use_future([&s] {
                   s.stop_listening();
                   s.close_open();
               }))
        .wait();
    wait_for([&s] { return s.running.load() == 0; }, std::chrono::seconds(10));
}

void PipeStandIn::end_connections(const std::function<void()>& first) {
    auto& s = *state_;
    asio::post(s.io.executor(), asio::use_future([&] {
                   first();
                   s.close_open();
               }))
        .wait();
}

void PipeStandIn::go_down(const std::function<void()>& first) {
    auto& s = *state_;
    asio::post(s.io.executor(), asio::use_future([&] {
                   first();
                   s.stop_listening();
                   s.close_open();
               }))
        .wait();
    // The loop's failed accept would otherwise close the listener that come_back makes.
    wait_for([&s] { return !s.serving.load(); }, std::chrono::seconds(10));
}

void PipeStandIn::come_back() {
    auto& s = *state_;
    auto listening = asio::post(s.io.executor(), asio::use_future([&s]() -> Result<void> {
                                    if (s.listening) return {};
                                    return s.listen();
                                }))
                         .get();
    if (!listening) throw std::runtime_error(listening.error());
}

asio::awaitable<std::optional<std::string>> PipeLines::next() {
    for (;;) {
        if (auto lf = pending_.find('\n'); lf != std::string::npos) {
            std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            co_return line;
        }
        char chunk[512];
        auto got = co_await stream_.async_read_some(chunk);
        if (!got || *got == 0) co_return std::nullopt;
        pending_.append(chunk, *got);
    }
}

}  // namespace ombrel::test
