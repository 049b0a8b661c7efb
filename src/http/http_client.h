#pragma once
// The client's HTTP requests, on libcurl for both targets.
//
// Every client made here is explicit about its proxy: either every request goes through the
// SOCKS5 proxy on 127.0.0.1 at the given port, with host names resolved by the proxy, or
// every request goes direct. No proxy from the environment (http_proxy, ALL_PROXY,
// NO_PROXY, ...) or from the system's settings is ever consulted. When the proxy cannot be
// set up, the request fails: it never quietly goes direct, since a probe that went direct
// would report a dead server as alive. Certificates are always verified. Each request opens
// its own connection; nothing is shared between requests or clients.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>

#include "ombrel/common/result.h"

namespace ombrel::http {

// The user agent of every request of the client: "Ombrel/{version} (Windows)".
std::string_view app_user_agent_text();

// The settings of a client. Unset values keep libcurl's own behaviour, except for the proxy,
// which is never taken from the environment.
struct HttpClientOptions {
    // Bounds the whole request: connecting, sending, the response head and the whole body.
    std::optional<std::chrono::milliseconds> timeout;
    // Bounds connecting (to the proxy and through it, and the TLS handshake).
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Fails the request as a time-out when no byte arrives for this long, at any point of the
    // exchange: a server that stalls mid-body cannot hold the request for ever. Whole seconds.
    std::optional<std::chrono::seconds> stall_timeout;
    std::optional<std::string> user_agent;
    // The local SOCKS5 port every request goes through; none: every request goes direct.
    std::optional<std::uint16_t> socks_port;
    // PEM certificates to trust instead of the system's store. For tests only.
    std::string ca_pem;
};

// Sets the application's user agent on the options and returns them.
HttpClientOptions& app_user_agent(HttpClientOptions& options);

using HttpHeader = std::pair<std::string, std::string>;

// The status with its standard reason phrase, "404 Not Found"; the number alone for a status
// that has none.
std::string status_with_reason(unsigned status);

struct HttpRequest {
    std::string url;  // http:// or https:// only
    // Sent in this order after libcurl's own. A "user-agent" or "accept" given here replaces
    // the default one. Names and values must not contain CR, LF or NUL.
    std::vector<HttpHeader> headers;
    // Follows up to 10 redirects, to https:// addresses only. Off: a 3xx is the response.
    bool follow_redirects = false;
    // Ends the exchange once the response head has arrived; the body is not read.
    bool head_only = false;
    // A longer body fails the request ("too large") instead of filling memory.
    std::size_t max_body = 32u << 20;
    // Called on the exchange's thread for each piece of the final response's body as it
    // arrives, with the piece's size and that response's status and header fields. It must
    // not block; the piece is part of the body all the same.
    std::function<void(std::size_t size, unsigned status, const std::vector<HttpHeader>& headers)>
        on_body_piece;
};

struct HttpResponse {
    unsigned status = 0;
    // The final response's header fields in arrival order, repeated names kept, names as
    // sent, values without the surrounding blanks.
    std::vector<HttpHeader> headers;
    std::string body;
    // From the start of the request to the end of the final response head.
    std::chrono::nanoseconds head_time{0};

    // The first value of a header, its name compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind {
    setup,      // the request could not be set up (proxy, headers, URL scheme); nothing was sent
    connect,    // reaching the server or the proxy failed, the TLS handshake included
    timeout,    // the total or the connect time-out passed
    cancelled,  // the caller cancelled the request
    too_large,  // the body exceeded the request's max_body
    transfer,   // any other failure of the exchange (a refused redirect included)
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::transfer;
    std::string text;  // libcurl's description, or ours; never holds the URL's path or query
    // When the exchange failed after the final response head had arrived (while the body
    // was read): that head's status and header fields, with an empty body. Callers that judge
    // the answer by its head (a status, a header) can still do so.
    std::optional<HttpResponse> head{};
};

class HttpClient {
  public:
    explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

    const HttpClientOptions& options() const { return options_; }

    // GET, blocking the calling thread until the exchange ends. Never call it on the
    // runtime's workers; use async_get there.
    Result<HttpResponse, HttpError> get(const HttpRequest& request) const;

    // GET without blocking: the exchange runs on a background thread shared by all requests
    // and the handler is called through its associated executor with an Result<HttpResponse,
    // HttpError>. Cancelling through the handler's cancellation slot (any cancellation type) ends
    // the exchange at once and completes it with HttpErrorKind::cancelled. The client may be
    // destroyed while the request runs.
    template <class Token>
    auto async_get(HttpRequest request, Token&& token) const {
        return boost::asio::async_initiate<Token, void(Result<HttpResponse, HttpError>)>(
            [](boost::asio::any_completion_handler<void(Result<HttpResponse, HttpError>)> handler,
               HttpClientOptions options, HttpRequest request) {
                start_async_get(std::move(options), std::move(request), std::move(handler));
            },
            token, options_, std::move(request));
    }

  private:
    static void start_async_get(
        HttpClientOptions options, HttpRequest request,
        boost::asio::any_completion_handler<void(Result<HttpResponse, HttpError>)> handler);

    HttpClientOptions options_;
};

// Returns once every asynchronous exchange started before the call has ended and its handler
// has been handed to the handler's executor (where it runs, or is dropped with the executor's
// io_context). An io_context that such a handler may be bound to must outlive that moment:
// its owner calls this, after stopping it, before destroying it.
void wait_for_exchanges();

// A new client with the application's user agent and the given total time-out (at least one
// millisecond: a zero time-out would mean none). With a port, every request goes through
// "socks5h://127.0.0.1:{port}"; without one, every request goes direct.
HttpClient http_client(std::optional<std::uint16_t> port, std::chrono::milliseconds timeout);

}  // namespace ombrel::http
