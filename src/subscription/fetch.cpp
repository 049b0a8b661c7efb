#include "subscription/fetch.h"

#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "ombrel/platform/clock.h"
#include "subscription/response.h"
#include "subscription/server_list.h"
#include "subscription/subscription_link.h"
#include "url/url.h"

namespace ombrel::subscription {
namespace {

http::HttpClient download_client(std::optional<std::uint16_t> proxy_port,
                                 const FetchSettings& settings) {
    http::HttpClientOptions options;
    options.timeout = settings.timeout;
    options.connect_timeout = settings.connect_timeout;
    http::app_user_agent(options);
    options.socks_port = proxy_port;
    options.ca_pem = settings.ca_pem;
    return http::HttpClient(std::move(options));
}

http::HttpRequest download_request(std::string url, const store::DeviceInfo& device) {
    http::HttpRequest request;
    request.url = std::move(url);
    request.headers = {
        {"Accept", "application/json"},
        {"x-hwid", device.hwid},
        {"x-device-os", "Windows"},
        {"x-ver-os", device.os_version},
        {"x-device-model", device.device_name},
    };
    request.follow_redirects = true;
    return request;
}

std::uint16_t status_number(unsigned status) {
    return status > 0xFFFF ? std::uint16_t(0xFFFF) : static_cast<std::uint16_t>(status);
}

}  // namespace

std::string short_error_text(const http::HttpError& error) {
    switch (error.kind) {
        case http::HttpErrorKind::timeout:
            return "timeout";
        case http::HttpErrorKind::connect:
            return "connect";
        default:
            return short_text(error.text);
    }
}

boost::asio::awaitable<SubResult<store::Subscription>> fetch_subscription(
    std::string link, store::DeviceInfo device, std::optional<std::uint16_t> proxy_port,
    FetchSettings settings) {
    auto base = check_subscription_link(link);
    if (!base) co_return SubError::invalid_url();
    // The address as a URL parser reads the text: the host in ASCII, the path and query
    // percent-encoded, tabs and line breaks dropped. The link stays as the user wrote it.
    auto url = url::parse_url(*base + "/json");
    if (!url) co_return SubError::invalid_url();

    http::HttpClient client = download_client(proxy_port, settings);
    Result<http::HttpResponse, http::HttpError> result = co_await client.async_get(
        download_request(url->href(), device), boost::asio::use_awaitable);

    // The provider answers with its head first; a failure while the body was read still
    // leaves that head to judge (a device limit or a status outranks the broken body).
    const http::HttpResponse* head = result.ok()           ? &result.value()
                                     : result.error().head ? &*result.error().head
                                                           : nullptr;
    if (!head) {
        const http::HttpError& error = result.error();
        co_return SubError::network(
            error.kind == http::HttpErrorKind::setup ? error.text : short_error_text(error));
    }
    if (reports_device_limit(head->headers)) co_return SubError::device_limit();
    if (head->status != 200) co_return SubError::http(status_number(head->status));
    if (!result.ok()) co_return SubError::parse(short_error_text(result.error()));

    auto list = servers_from_body(result->body);
    if (!list) co_return std::move(list).take_error();
    result->body = std::string();  // the servers hold all that is kept of it
    store::SubInfo info = sub_info_from_headers(result->headers, platform::unix_now());
    auto& servers = list.value();
    co_return store::Subscription{std::move(*base), std::move(info), std::move(servers.servers),
                                  std::move(servers.panel_rules), std::move(servers.dns)};
}

}  // namespace ombrel::subscription
