#pragma once
// One libcurl exchange of the HTTP client: the easy handle set up from a client's options and
// a request, the state its callbacks fill in, and the result it ends with. Shared by the
// blocking path (curl_easy_perform on the caller's thread) and the background driver.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "http/http_client.h"

namespace ombrel::http::detail {

struct Transfer {
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    std::size_t max_body = 0;
    std::function<void(std::size_t, unsigned, const std::vector<HttpHeader>&)> on_body_piece;
    bool head_only = false;
    bool follow_redirects = false;
    bool may_use_tls = false;  // an https address, or one that may redirect to one

    std::chrono::steady_clock::time_point start;
    HttpResponse response;
    unsigned head_status = 0;      // status of the head being read
    bool head_complete = false;    // the latest head has ended
    bool stopped_at_head = false;  // ended on purpose after the head (head_only)
    bool too_large = false;
};

// libcurl's one-time set-up; safe to call from any thread, any number of times.
void global_init();

// Makes the easy handle and applies every setting. An error means nothing was sent.
std::optional<HttpError> setup(Transfer& transfer, const HttpClientOptions& options,
                               const HttpRequest& request);

// The outcome of an exchange that ended with the given code.
Result<HttpResponse, HttpError> finish(Transfer& transfer, CURLcode code);

HttpError cancelled_error();

// The background thread that runs every asynchronous exchange on one libcurl multi handle.
// It lives as long as the process.
class Driver {
  public:
    using Done = std::function<void(Result<HttpResponse, HttpError>)>;
    struct Job;

    static Driver& instance();

    // A job not started yet; `done` is called once, on the driver's thread. A job made with an
    // error ends with it when submitted, so that no handler runs inside its initiation.
    std::shared_ptr<Job> make_job(std::unique_ptr<Transfer> transfer,
                                  std::optional<HttpError> error, Done done);
    void submit(const std::shared_ptr<Job>& job);
    // Ends the job at once with "cancelled" unless it has already ended. Any thread.
    void cancel(const std::shared_ptr<Job>& job);
    // Returns once every job submitted before the call has ended and let go of its `done`.
    void wait_for_submitted();

  private:
    Driver();
    void run();
    void end_job(Job& job, Result<HttpResponse, HttpError> result);
    struct State;
    State* state_;
};

}  // namespace ombrel::http::detail
