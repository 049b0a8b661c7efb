#include "http/http_client.h"

#include "http/http_transfer.h"
#include "ombrel/common/ascii.h"

namespace ombrel::http {

std::string_view app_user_agent_text() {
    static const std::string text = std::string("Ombrel/") + OMBREL_VERSION + " (Windows)";
    return text;
}

HttpClientOptions& app_user_agent(HttpClientOptions& options) {
    options.user_agent = std::string(app_user_agent_text());
    return options;
}

HttpClient http_client(std::optional<std::uint16_t> port, std::chrono::milliseconds timeout) {
    HttpClientOptions options;
    options.timeout = timeout;
    app_user_agent(options);
    options.socks_port = port;
    return HttpClient(std::move(options));
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

Result<HttpResponse, HttpError> HttpClient::get(const HttpRequest& request) const {
    detail::Transfer transfer;
    if (auto error = detail::setup(transfer, options_, request)) return std::move(*error);
    transfer.start = std::chrono::steady_clock::now();
    CURLcode code = curl_easy_perform(transfer.easy);
    return detail::finish(transfer, code);
}

}  // namespace ombrel::http
