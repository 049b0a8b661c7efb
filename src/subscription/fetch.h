#pragma once
// Downloading one subscription from the provider's server: a single HTTPS GET that names the
// device in its headers, answered with the account in the response headers and the server
// configurations in the body. The link is a secret (its path grants the account): it never
// appears in an error text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.h"
#include "store/records.h"
#include "subscription/sub_error.h"

namespace ombrel::subscription {

// How a download is made. The defaults are the product's; tests shorten the time-outs and
// trust an authority of their own.
struct FetchSettings {
    std::chrono::milliseconds timeout{25000};  // the whole exchange, body included
    std::chrono::milliseconds connect_timeout{10000};
    std::string ca_pem;  // tests only: PEM certificates to trust instead of the system's
};

// Downloads and reads the subscription at the link. With a proxy port every request goes
// through the SOCKS5 proxy on 127.0.0.1 at that port (names resolved by the proxy); without
// one no proxy at all is used, not even the system's (it may point at this client's own core).
// The result's url is the normalised link. Follows redirects to https addresses only; a body
// above 32 MiB fails the download. Touches no shared state; each call has its own client.
boost::asio::awaitable<SubResult<store::Subscription>> fetch_subscription(
    std::string link, store::DeviceInfo device, std::optional<std::uint16_t> proxy_port,
    FetchSettings settings = {});

// The short detail of a failed exchange: "timeout" for any time-out, "connect" for a failure
// to reach the server or the proxy (the TLS handshake included), else the error's text cut to
// 160 characters.
std::string short_error_text(const http::HttpError& error);

}  // namespace ombrel::subscription
