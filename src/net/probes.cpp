/*
 * Runs the network probes: a GET of the connectivity check that stops at the response head and
 * times it, direct TCP connects to endpoints whose names are resolved on detached threads, and a
 * two-step lookup of the public address whose JSON replies are parsed here. The outside addresses
 * sit in one function-local static guarded by addresses_mutex. Each probe copies them once through
 * outside_addresses(), so a replacement during a probe does not change the addresses it uses.
 * Everything except name resolution runs on the caller's executor.
 */
#include "net/probes.h"

#include <charconv>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/http_client.h"
#include "ombrel/common/channels.h"
#include "ombrel/common/json.h"
#include "ombrel/platform/tcp.h"

namespace ombrel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Passed to the HTTP client as its time-out, so it bounds each IP-information request on its own,
// not the pair.
constexpr auto kLookupTimeout = 8s;

std::mutex addresses_mutex;
// Takes no lock itself; every caller must hold addresses_mutex.
OutsideAddresses& addresses() {
    static OutsideAddresses value;
    return value;
}

http::HttpRequest get(std::string url) {
    http::HttpRequest request;
    request.url = std::move(url);
    return request;
}

// A reply's text member, empty when it is missing or no text.
std::string text_field(const json::Value& reply, const char* key) {
    return std::string(json::string_member(reply, key).value_or(""));
}

// A reply's number member, 0 when it is missing or no number.
double number_field(const json::Value& reply, const char* key) {
    return json::number_member(reply, key).value_or(0.0);
}

// The whole piece as a decimal number, else 0.
double decimal(std::string_view piece) {
    // from_chars must consume the whole piece: "12.5" gives 12.5, while "12.5x" and an empty piece
    // give 0.
    double value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    return error == std::errc() && end == piece.data() + piece.size() ? value : 0.0;
}

// A parse failure gives none; any JSON value is returned, object or not, and callers check the
// type.
std::optional<json::Value> json_object_or_value(std::string_view body) {
    auto value = json::parse(body);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

struct HostPort {
    std::string host, port;
};

// "host:port" split at the last colon; brackets around the host are dropped.
std::optional<HostPort> split_endpoint(std::string_view endpoint) {
    // Splitting at the last colon keeps an IPv6 address whole: "[::1]:443" gives host "::1" and
    // port "443". An empty host or port (":443", "host:") gives none.
    auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == endpoint.size())
        return std::nullopt;
    std::string_view host = endpoint.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return HostPort{std::string(host), std::string(endpoint.substr(colon + 1))};
}

using Addresses = std::vector<asio::ip::tcp::endpoint>;

// The addresses of the endpoint, looked up on a thread of its own that sends them when done.
UnboundedReceiver<Addresses> resolve_apart(HostPort where) {
    // The detached thread outlives the caller if the lookup hangs. A failed lookup still sends, as
    // an empty list, so the receiver is never left waiting on a lookup that failed.
    auto [tx, rx] = make_unbounded_channel<Addresses>();
    std::thread([tx = std::move(tx), where = std::move(where)] {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        boost::system::error_code ec;
        auto results = resolver.resolve(where.host, where.port, ec);
        Addresses addresses;
        if (!ec)
            for (const auto& entry : results) addresses.push_back(entry.endpoint());
        tx.send(std::move(addresses));
    }).detach();
    return std::move(rx);
}

}  // namespace

OutsideAddresses outside_addresses() {
    std::lock_guard lock(addresses_mutex);
    return addresses();
}

OutsideAddresses set_outside_addresses(OutsideAddresses value) {
    std::lock_guard lock(addresses_mutex);
    return std::exchange(addresses(), std::move(value));
}

asio::awaitable<std::optional<std::uint32_t>> probe_via_proxy(std::uint16_t port,
                                                              std::chrono::milliseconds timeout) {
    http::HttpClient client = http::http_client(port, timeout);
    http::HttpRequest request = get(outside_addresses().connectivity_check);
    request.head_only = true;
    Result<http::HttpResponse, http::HttpError> result =
        co_await client.async_get(std::move(request), asio::use_awaitable);
    // A transport error, the time-out or a status outside 2xx all give none.
    if (!result || result->status < 200 || result->status > 299) co_return std::nullopt;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(result->head_time).count();
    constexpr auto most = std::numeric_limits<std::uint32_t>::max();
    // Clamped into uint32: a negative count gives 0, and anything above 4294967295 gives
    // 4294967295.
    co_return static_cast<std::uint32_t>(ms < 0 ? 0 : ms > most ? most : ms);
}

asio::awaitable<bool> endpoint_answers(std::string endpoint, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto where = split_endpoint(endpoint);
    if (!where) co_return false;
    auto executor = co_await asio::this_coro::executor;
    // One timer covers both the lookup and every connect attempt, so the limit bounds the whole
    // probe rather than each address.
    asio::steady_timer timer(executor, limit);
    auto lookup = resolve_apart(std::move(*where));
    auto resolved = co_await (lookup.receive() || timer.async_wait(asio::use_awaitable));
    // Index 0 is the lookup. The timer winning, or a receive that yields no list, gives false.
    if (resolved.index() != 0 || !std::get<0>(resolved)) co_return false;
    for (const auto& address : *std::get<0>(resolved)) {
        asio::ip::tcp::socket socket(executor);
        boost::system::error_code ec;
        socket.open(address.protocol(), ec);
        if (ec) continue;
        // Makes a refused connect report at once instead of being retried by the system, as is
        // done for the libcurl sockets.
        platform::fail_fast_on_refusal(static_cast<platform::NativeSocket>(socket.native_handle()));
        auto connected =
            co_await (socket.async_connect(address, asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // The shared timer has fired, so the remaining addresses are not tried.
        if (connected.index() != 0) co_return false;  // the limit has passed
        auto [error] = std::get<0>(connected);
        // A failed connect falls through to the next address of the list.
        if (!error) co_return true;
    }
    co_return false;
}

asio::awaitable<bool> internet_answers_directly(std::chrono::milliseconds limit_each) {
    // Each endpoint gets the full limit, so the worst case is limit_each times the number of
    // endpoints.
    for (auto& endpoint : outside_addresses().direct_endpoints)
        if (co_await endpoint_answers(endpoint, limit_each)) co_return true;
    co_return false;
}

std::string_view ip_info_lang(std::string_view lang) {
    // Only an exact "ru" matches; "RU" or "ru-RU" give "en".
    return lang == "ru" ? "ru" : "en";
}

std::optional<store::ExitInfo> ip_info_from_reply(std::string_view body) {
    auto reply = json_object_or_value(body);
    if (!reply || !reply->is_object()) return std::nullopt;
    // A missing or non-boolean "success" counts as false.
    if (!json::bool_member(*reply, "success").value_or(false)) return std::nullopt;
    return store::ExitInfo{text_field(*reply, "ip"), text_field(*reply, "country_code"),
                           text_field(*reply, "city"), number_field(*reply, "latitude"),
                           number_field(*reply, "longitude")};
}

std::optional<store::ExitInfo> ip_info_from_fallback_reply(std::string_view body) {
    auto reply = json_object_or_value(body);
    if (!reply) return std::nullopt;
    store::ExitInfo info;
    // The default makes a non-object reply, or one without a text "loc", give latitude and
    // longitude 0.
    std::string loc = "0,0";
    if (reply->is_object()) {
        info.ip = text_field(*reply, "ip");
        info.country_code = text_field(*reply, "country");
        info.city = text_field(*reply, "city");
        if (auto text = json::string_member(*reply, "loc")) loc = *text;
    }
    std::string_view rest = loc;
    // "55.75,37.61" gives 55.75 and 37.61, and "1,2,3" gives 1 and 2. Without a comma, lon keeps
    // ExitInfo's default.
    auto comma = rest.find(',');
    info.lat = decimal(rest.substr(0, comma));
    if (comma != std::string_view::npos) {
        rest.remove_prefix(comma + 1);
        info.lon = decimal(rest.substr(0, rest.find(',')));
    }
    return info;
}

asio::awaitable<std::optional<store::ExitInfo>> lookup_ip_info(std::string lang,
                                                               std::optional<std::uint16_t> port) {
    // One client serves both requests; with no port the requests go direct.
    http::HttpClient client = http::http_client(port, kLookupTimeout);
    OutsideAddresses where = outside_addresses();
    Result<http::HttpResponse, http::HttpError> first =
        co_await client.async_get(get(where.ip_info + "?lang=" + std::string(ip_info_lang(lang)) +
                                      "&fields=success,ip,country_code,city,latitude,longitude"),
                                  asio::use_awaitable);
    // Only the body counts: a refusal may come with any status.
    if (first)
        if (auto info = ip_info_from_reply(first->body)) co_return info;
    // Reached when the first request fails in transport, or when its body is not JSON with
    // "success" true.
    Result<http::HttpResponse, http::HttpError> fallback =
        co_await client.async_get(get(where.ip_info_fallback), asio::use_awaitable);
    // The fallback's status is not checked; only a transport error gives none.
    if (!fallback) co_return std::nullopt;
    co_return ip_info_from_fallback_reply(fallback->body);
}

}  // namespace ombrel::net
