/*
 * Builds the application's user agent and ready-made clients, turns a status code into display
 * text, looks up response headers, and runs the blocking GET. That GET prepares a
 * detail::Transfer, performs it on the calling thread, and hands libcurl's result to
 * detail::finish, the same step the asynchronous driver uses.
 */
#include "http/http_client.h"

#include "http/http_transfer.h"
#include "ombrel/common/ascii.h"

namespace ombrel::http {

// Built once on the first call; the returned view stays valid because the string is static.
std::string_view app_user_agent_text() {
    static const std::string text = std::string("Ombrel/") + OMBREL_VERSION + " (Windows)";
    return text;
}

HttpClientOptions& app_user_agent(HttpClientOptions& options) {
    options.user_agent = std::string(app_user_agent_text());
    return options;
}

// For example, port 1080 and 5000 ms give a 5000 ms total time-out, the application's user agent
// and socks_port 1080; no port leaves socks_port empty.
HttpClient http_client(std::optional<std::uint16_t> port, std::chrono::milliseconds timeout) {
    HttpClientOptions options;
    options.timeout = timeout;
    app_user_agent(options);
    options.socks_port = port;
    return HttpClient(std::move(options));
}

// A linear search of a fixed table: 404 gives "404 Not Found", while 418 is not listed and gives
// "418".
std::string status_with_reason(unsigned status) {
    static const std::pair<unsigned, std::string_view> kReasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
        {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
        {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
        {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {421, "Misdirected Request"}, {425, "Too Early"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons)
        if (code == status) return std::to_string(status) + " " + std::string(reason);
    return std::to_string(status);
}

// The first match wins; the view points into headers, so it lasts only while this response is
// alive and its headers unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

Result<HttpResponse, HttpError> HttpClient::get(const HttpRequest& request) const {
    detail::Transfer transfer;
    // A setup error returns before anything is sent.
    if (auto error = detail::setup(transfer, options_, request)) return std::move(*error);
    // Stamped just before the exchange, as the driver stamps it before adding the handle.
    transfer.start = std::chrono::steady_clock::now();
    CURLcode code = curl_easy_perform(transfer.easy);
    return detail::finish(transfer, code);
}

}  // namespace ombrel::http
