/*
 * Decides each request's access from its Host, Origin, Sec-Fetch-Site, cookie and target, and
 * builds the origin, first URL and Set-Cookie from the port, secret and run tag fixed at
 * construction. decide() refuses first, then admits by the cookie, then, for plain requests only,
 * by the "token" query parameter.
 */
#include "shell/page_access.h"

#include <utility>

#include "ombrel/common/digest.h"
#include "ombrel/common/text.h"

namespace ombrel::shell {
namespace {

// Comparison whose time does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
    // Only the length can show in the timing: every byte's XOR is OR-ed in, so the loop always
    // runs to the end.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The value of one cookie in a Cookie header ("a=1; b=2"), or nullopt.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    // Splits on ';', trims each name and value, and returns the first match; "a=1; s=x" with name
    // "s" gives "x". A pair without '=' is skipped.
    while (!header.empty()) {
        std::size_t end = header.find(';');
        std::string_view pair = trim_white_space(header.substr(0, end));
        std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && trim_white_space(pair.substr(0, eq)) == name)
            return trim_white_space(pair.substr(eq + 1));
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// The value of one query parameter, or nullopt.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        std::size_t end = query.find('&');
        std::string_view pair = query.substr(0, end);
        std::size_t eq = pair.find('=');
        // No trimming or decoding here: name and value must match byte for byte, and the first
        // match wins.
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace

PageAccess::PageAccess(std::uint16_t port, std::string secret, std::string run_tag)
    : port_(port),
      secret_(std::move(secret)),
      host_("127.0.0.1:" + std::to_string(port)),
      cookie_name_("ombrel_session_" + std::to_string(port) + "_" + run_tag) {}

AccessDecision PageAccess::decide(const RequestFacts& request) const {
    AccessDecision refused;
    // A missing Host is refused as well.
    if (!request.host || *request.host != host_) return refused;
    // Another page of this machine (another port) is same-site but never same-origin.
    if (request.origin && *request.origin != origin()) return refused;
    // A plain request without Origin may pass; a WebSocket may not.
    if (request.websocket && !request.origin) return refused;
    // An absent header passes.
    if (request.sec_fetch_site && *request.sec_fetch_site != "same-origin" &&
        *request.sec_fetch_site != "none")
        return refused;
    if (request.target.empty() || request.target.front() != '/') return refused;

    if (request.cookie) {
        auto value = cookie_value(*request.cookie, cookie_name_);
        // The cookie is checked before any token in the URL.
        if (value && same_secret(*value, secret_)) return {Access::allowed, {}};
    }
    // A WebSocket is admitted by the cookie only.
    if (request.websocket) return refused;
    std::size_t q = request.target.find('?');
    if (q == std::string_view::npos)
        return request.target == "/" ? AccessDecision{Access::blank, {}} : refused;
    auto token = query_value(request.target.substr(q + 1), "token");
    if (!token || !same_secret(*token, secret_)) return refused;
    // "/?token=S" gives location "/"; "/x?a=1&token=S" gives "/x".
    return {Access::grant, std::string(request.target.substr(0, q))};
}

std::string PageAccess::origin() const {
    return "http://" + host_;
}

std::string PageAccess::page_url() const {
    return origin() + "/?token=" + secret_;
}

std::string PageAccess::session_cookie() const {
    return cookie_name_ + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string make_page_secret() {
    return hex_lower(random_bytes(32));
}

std::string make_run_tag() {
    return hex_lower(random_bytes(4));
}

}  // namespace ombrel::shell
