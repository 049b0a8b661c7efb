#include "support/fake_service.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "ombrel/platform/pipe.h"
#include "support/async.h"
#include "support/sandbox.h"
#include "svc/service_client.h"

namespace ombrel::test {

namespace asio = boost::asio;

struct FakeService::State {
    Script script;
    mutable std::mutex mutex;
    std::vector<std::string> events;
    std::optional<platform::PipeListener> listener;
    std::list<platform::PipeStream*> open;  // sessions' streams, closed at the end
    std::atomic<int> running{0};
    IoThreads io{1};  // one thread: the coroutines never run at once; last, so it stops first

    void record(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }

    asio::awaitable<void> session(platform::PipeStream stream, int n) {
        auto it = open.insert(open.end(), &stream);
        std::string pending;
        char chunk[512];
        bool answering = true;
        for (;;) {
            auto got = co_await stream.async_read_some(chunk);
            if (!got || *got == 0) break;
            pending.append(chunk, *got);
            for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
                std::string line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                record("line " + std::to_string(n) + " " + line);
                if (!answering) continue;
                Answer answer = script(line, n);
                if (answer.hang) {
                    answering = false;
                    continue;
                }
                auto written = co_await stream.async_write_all(answer.bytes);
                if (!written || answer.close) {
                    open.erase(it);
                    co_return;
                }
            }
        }
        record("end " + std::to_string(n));
        open.erase(it);
    }

    asio::awaitable<void> serve() {
        for (int n = 1;; ++n) {
            if (!listener || !listener->create_instance()) break;
            auto connection = co_await listener->accept();
            if (!connection) break;
            record("accept " + std::to_string(n));
            ++running;
            asio::co_spawn(
                io.executor(),
                [this, c = std::move(*connection), n]() mutable -> asio::awaitable<void> {
                    co_await session(std::move(c), n);
                    --running;
                },
                asio::detached);
        }
        --running;
    }
};

TrustedServicePipe::TrustedServicePipe(std::optional<std::chrono::milliseconds> request_limit,
                                       std::optional<std::chrono::milliseconds> start_limit) {
    svc::ServiceAccess access = svc::service_access();
    access.is_service = [](const platform::PipeStream&) { return true; };
    if (request_limit) access.request_limit = *request_limit;
    if (start_limit) access.start_limit = *start_limit;
    old_ = svc::set_service_access(std::move(access));
}

TrustedServicePipe::~TrustedServicePipe() {
    svc::set_service_access(std::move(old_));
}

FakeService::FakeService(Script script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    auto listener = platform::PipeListener::open(state_->io.executor(), kPipeName,
                                                 "D:P(A;;GA;;;SY)(A;;GA;;;OW)");
    if (!listener) throw std::runtime_error(listener.error());
    // The first instance exists before the constructor returns, so a client never misses it.
    if (auto made = listener->create_instance(); !made) throw std::runtime_error(made.error());
    state_->listener.emplace(std::move(*listener));
    ++state_->running;
    asio::co_spawn(state_->io.executor(), state_->serve(), asio::detached);
}

FakeService::~FakeService() {
    auto& s = *state_;
    asio::post(s.io.executor(), asio::use_future([&s] {
                   s.listener->close();
                   for (auto* stream : s.open) stream->close();
               }))
        .wait();
    wait_for([&s] { return s.running.load() == 0; }, std::chrono::seconds(10));
}

std::vector<std::string> FakeService::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

bool FakeService::wait_for_event(const std::string& event) const {
    return wait_for([&] {
        auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    });
}

}  // namespace ombrel::test
