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
    std::atomic<int> running{0};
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
        for (int n = 1;; ++n) {
            if (!listener || !listener->create_instance()) break;
            auto connection = co_await listener->accept();
            if (!connection) break;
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
        --running;
    }
};

PipeStandIn::PipeStandIn(Session session, Accepted accepted) : state_(std::make_shared<State>()) {
    state_->session = std::move(session);
    state_->accepted = std::move(accepted);
    auto listener = platform::PipeListener::open(state_->io.executor(), kPipeName,
                                                 "D:P(A;;GA;;;SY)(A;;GA;;;OW)");
    if (!listener) throw std::runtime_error(listener.error());
    if (auto made = listener->create_instance(); !made) throw std::runtime_error(made.error());
    state_->listener.emplace(std::move(*listener));
    ++state_->running;
    asio::co_spawn(state_->io.executor(), state_->serve(), asio::detached);
}

PipeStandIn::~PipeStandIn() {
    auto& s = *state_;
    asio::post(s.io.executor(), asio::use_future([&s] {
                   s.listener->close();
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
