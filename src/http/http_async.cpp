// The asynchronous side of the HTTP client: one background thread drives every exchange on a
// libcurl multi handle, so that the runtime's workers never block on the network and a
// cancelled request ends at once (the handle is removed, its connection closed).

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/http_transfer.h"
#include "ombrel/platform/heap.h"

namespace ombrel::http {
namespace detail {

// How long the multi handle stays after its last exchange that may have used TLS. It caches
// what its TLS connections loaded (with OpenSSL the whole CA bundle, about 3 MB): worth
// keeping through a burst of probes, not through hours in the tray, where the only exchanges
// are the core's plain-HTTP counters and a probe every 20 seconds.
constexpr auto kTlsCacheKept = std::chrono::seconds(10);

struct Driver::Job {
    std::unique_ptr<Transfer> transfer;
    std::optional<HttpError> error;  // ends the job as soon as it is submitted
    Done done;
    bool ended = false;        // touched by the driver's thread only
    std::uint64_t number = 0;  // in the order of submission, from 1
};

struct Driver::State {
    // Replaced on the driver's thread under the mutex; other threads wake it under the mutex.
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::vector<std::shared_ptr<Job>> to_add;
    std::vector<std::weak_ptr<Job>> to_cancel;
    std::unordered_map<CURL*, std::shared_ptr<Job>> running;  // the driver's thread only
    // Jobs submitted, and the numbers of those not yet ended, under the mutex for
    // wait_for_submitted: a count of ended jobs would let a later quick one stand in for an
    // earlier slow one.
    std::uint64_t submitted = 0;
    std::set<std::uint64_t> unfinished;
    std::condition_variable job_ended;
};

void Driver::end_job(Job& job, Result<HttpResponse, HttpError> result) {
    job.ended = true;
    {
        auto done = std::move(job.done);
        job.transfer.reset();
        done(std::move(result));
    }
    std::lock_guard lock(state_->mutex);
    state_->unfinished.erase(job.number);
    state_->job_ended.notify_all();
}

Driver& Driver::instance() {
    // Never destroyed: requests still running when the process ends are simply dropped,
    // and no handler is ever called after its runtime is gone.
    static Driver* driver = new Driver();
    return *driver;
}

Driver::Driver() : state_(new State) {
    global_init();
    state_->multi = curl_multi_init();
    std::thread([this] { run(); }).detach();
}

std::shared_ptr<Driver::Job> Driver::make_job(std::unique_ptr<Transfer> transfer,
                                              std::optional<HttpError> error, Done done) {
    auto job = std::make_shared<Job>();
    job->transfer = std::move(transfer);
    job->error = std::move(error);
    job->done = std::move(done);
    return job;
}

void Driver::submit(const std::shared_ptr<Job>& job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->to_add.push_back(job);
        job->number = ++state_->submitted;
        state_->unfinished.insert(job->number);
        if (state_->multi) curl_multi_wakeup(state_->multi);
    }
}

void Driver::wait_for_submitted() {
    std::unique_lock lock(state_->mutex);
    const std::uint64_t before = state_->submitted;
    state_->job_ended.wait(
        lock, [&] { return state_->unfinished.empty() || *state_->unfinished.begin() > before; });
}

void Driver::cancel(const std::shared_ptr<Job>& job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->to_cancel.push_back(job);
        if (state_->multi) curl_multi_wakeup(state_->multi);
    }
}

void Driver::run() {
    State& s = *state_;
    auto last_tls = std::chrono::steady_clock::now();
    bool holds_caches = false;
    for (;;) {
        std::vector<std::shared_ptr<Job>> adds;
        std::vector<std::weak_ptr<Job>> cancels;
        {
            std::lock_guard lock(s.mutex);
            adds.swap(s.to_add);
            cancels.swap(s.to_cancel);
        }
        for (auto& job : adds) {
            if (job->error) {
                end_job(*job, std::move(*job->error));
                continue;
            }
            CURL* easy = job->transfer->easy;
            job->transfer->start = std::chrono::steady_clock::now();
            CURLMcode code = s.multi ? curl_multi_add_handle(s.multi, easy) : CURLM_BAD_HANDLE;
            if (code != CURLM_OK) {
                end_job(*job, HttpError{HttpErrorKind::setup, curl_multi_strerror(code)});
                continue;
            }
            s.running.emplace(easy, job);
            if (job->transfer->may_use_tls) {
                holds_caches = true;
                last_tls = job->transfer->start;
            }
        }
        for (auto& weak : cancels) {
            auto job = weak.lock();
            if (!job || job->ended) continue;
            CURL* easy = job->transfer->easy;
            curl_multi_remove_handle(s.multi, easy);
            s.running.erase(easy);
            end_job(*job, cancelled_error());
        }
        if (!s.multi) {
            // No handle (libcurl out of memory): what came meanwhile has failed; try again
            // a little later rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard lock(s.mutex);
            s.multi = curl_multi_init();
            continue;
        }

        int active = 0;
        curl_multi_perform(s.multi, &active);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(s.multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode result = msg->data.result;
            curl_multi_remove_handle(s.multi, easy);
            auto it = s.running.find(easy);
            if (it == s.running.end()) continue;
            auto job = std::move(it->second);
            s.running.erase(it);
            end_job(*job, finish(*job->transfer, result));
        }
        const auto now = std::chrono::steady_clock::now();
        if (std::ranges::any_of(s.running,
                                [](auto& r) { return r.second->transfer->may_use_tls; })) {
            last_tls = now;
        } else if (holds_caches && s.running.empty() && now - last_tls >= kTlsCacheKept) {
            // A fresh handle in place of the idle one lets go of its caches.
            {
                std::lock_guard lock(s.mutex);
                if (s.to_add.empty()) {
                    curl_multi_cleanup(s.multi);
                    s.multi = curl_multi_init();
                    holds_caches = false;
                }
            }
            if (!holds_caches) platform::return_free_heap();
            if (!s.multi) continue;
        }
        curl_multi_poll(s.multi, nullptr, 0, 1000, nullptr);
    }
}

}  // namespace detail

namespace {

// What an asynchronous GET keeps until its handler has run.
struct PendingGet {
    boost::asio::any_completion_handler<void(Result<HttpResponse, HttpError>)> handler;
    boost::asio::any_completion_executor work;
    boost::asio::cancellation_slot slot;
};

// Runs the handler through its own executor. Called on the driver's thread only, which never
// runs a runtime, so the handler is queued there rather than run inline (a handler without an
// executor of its own runs on the driver's thread and must be quick). The queued handler
// counts as the runtime's work by itself; the hold taken at the start is let go only once
// the queueing has returned, because queueing still wakes one of the runtime's threads after
// the handler is in its queue: without the hold, that thread could run the handler, find no
// more work and let its owner destroy the runtime while this thread was still waking it.
void complete(const std::shared_ptr<PendingGet>& pending, Result<HttpResponse, HttpError> result) {
    auto work = std::move(pending->work);
    auto target = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
    target.execute([pending, result = std::move(result)]() mutable {
        if (pending->slot.is_connected()) pending->slot.clear();
        auto handler = std::move(pending->handler);
        std::move(handler)(std::move(result));
    });
}

}  // namespace

void wait_for_exchanges() {
    detail::Driver::instance().wait_for_submitted();
}

void HttpClient::start_async_get(
    HttpClientOptions options, HttpRequest request,
    boost::asio::any_completion_handler<void(Result<HttpResponse, HttpError>)> handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    // Constructed, not assigned: Boost 1.81's move assignment of the handler recurses.
    auto pending = std::make_shared<PendingGet>(PendingGet{std::move(handler), work, slot});

    auto transfer = std::make_unique<detail::Transfer>();
    auto error = detail::setup(*transfer, options, request);
    auto& driver = detail::Driver::instance();
    auto job = driver.make_job(std::move(transfer), std::move(error),
                               [pending](Result<HttpResponse, HttpError> result) {
                                   complete(pending, std::move(result));
                               });
    // The slot is taken before the job can end, so that ending never races with this.
    if (pending->slot.is_connected()) {
        pending->slot.assign([weak = std::weak_ptr(job)](boost::asio::cancellation_type) {
            if (auto job = weak.lock()) detail::Driver::instance().cancel(job);
        });
    }
    driver.submit(job);
}

}  // namespace ombrel::http
