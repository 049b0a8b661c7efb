#include "support/fake_service.h"

#include <algorithm>

#include "ombrel/platform/pipe.h"
#include "support/async.h"
#include "support/pipe_stand_in.h"
#include "support/sandbox.h"
#include "svc/service_client.h"

namespace ombrel::test {

namespace asio = boost::asio;

struct FakeService::State {
    Script script;
    mutable std::mutex mutex;
    std::vector<std::string> events;
    std::optional<PipeStandIn> server;  // last: its sessions end before the rest goes

    void record(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }

    asio::awaitable<void> session(platform::PipeStream& stream, int n) {
        PipeLines lines(stream);
        bool answering = true;
        for (;;) {
            auto line = co_await lines.next();
            if (!line) break;
            record("line " + std::to_string(n) + " " + *line);
            if (!answering) continue;
            Answer answer = script(*line, n);
            if (answer.hang) {
                answering = false;
                continue;
            }
            auto written = co_await stream.async_write_all(answer.bytes);
            if (!written || answer.close) co_return;
        }
        record("end " + std::to_string(n));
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
    State* s = state_.get();
    state_->server.emplace(
        [s](platform::PipeStream& stream, int n) { return s->session(stream, n); },
        [s](int n) { s->record("accept " + std::to_string(n)); });
}

FakeService::~FakeService() {
    state_->server.reset();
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
