#pragma once
// Who may talk to the page transport. Only the page that the client opened may: every
// request must name the loopback address and the transport's port as its Host (no other
// name, so a rebound DNS name cannot reach it), must come from no other origin, and must
// carry the per-run secret: in the first URL ("?token=" and the secret), after that in an
// HttpOnly, SameSite=Strict cookie. The WebSocket must also come from the page's own origin.
//
// Browsers keep cookies per host, not per port: every server on 127.0.0.1 may set cookies
// that reach this one and receives this one's. The cookie's name therefore carries the port
// and a random tag of the run, so that another run or another local server can neither
// replace it nor put a cookie of the same name before it; keeping the window on its own
// origin keeps the cookie from being sent elsewhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::shell {

// What a request carries that decides its access; absent headers are nullopt.
struct RequestFacts {
    std::string_view target;  // path and query, as sent
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> sec_fetch_site;
    std::optional<std::string_view> cookie;
    bool websocket = false;
};

enum class Access {
    allowed,  // the secret came in the cookie
    grant,    // the secret came in the URL: set the cookie and send the page to `location`
    // No secret, for the bare origin ("/") only: the window opens there before it takes the
    // page's secret address, and gets an empty page of the window's colour rather than a
    // refusal. Nothing of the page or of the program is in it.
    blank,
    refused,
};

struct AccessDecision {
    Access access = Access::refused;
    std::string location;  // for grant: the target without its query
};

class PageAccess {
  public:
    // The secret as 64 lower-case hexadecimal digits; the run's tag as a few of them.
    PageAccess(std::uint16_t port, std::string secret, std::string run_tag);

    AccessDecision decide(const RequestFacts& request) const;

    // "http://127.0.0.1:{port}", the page's origin.
    std::string origin() const;
    // The first URL: the origin, "/?token=" and the secret. Never written to a log.
    std::string page_url() const;
    // "ombrel_session_{port}_{run tag}", the name of the cookie that carries the secret.
    const std::string& cookie_name() const { return cookie_name_; }
    // The Set-Cookie value that hands the secret to the page.
    std::string session_cookie() const;

  private:
    std::uint16_t port_;
    std::string secret_;
    std::string host_;
    std::string cookie_name_;
};

// A fresh secret: 32 random bytes as 64 lower-case hexadecimal digits.
std::string make_page_secret();
// A fresh run tag: 4 random bytes as 8 lower-case hexadecimal digits.
std::string make_run_tag();

}  // namespace ombrel::shell
