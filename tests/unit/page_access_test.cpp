// Who the page transport lets in, decided from a request's facts alone.
#include <gtest/gtest.h>

#include "shell/page_access.h"

namespace ombrel::shell {
namespace {

// Each case feeds one RequestFacts to a single PageAccess and checks both the verdict and the
// redirect location, which stays empty for every verdict other than grant.
TEST(PageAccess, OnlyThePagesOwnRequestsWithTheSecretGetIn) {
    const std::string secret(64, 'c');
    // The port 4321 and the run tag 0a1b2c3d both go into the cookie's name, so a cookie with the
    // right secret is still refused under port 4322, under tag ffffffff, or under the bare name
    // ombrel_session.
    PageAccess access(4321, secret, "0a1b2c3d");
    const std::string host = "127.0.0.1:4321";
    // The session cookie comes after an unrelated one, so decide has to pick it out by name from
    // the semicolon-separated header rather than take the first pair.
    const std::string cookie = "theme=dark; ombrel_session_4321_0a1b2c3d=" + secret;
    // What other runs and other local servers may have put in the browser's jar for 127.0.0.1.
    const std::string other_run = "ombrel_session_4321_ffffffff=" + secret;
    const std::string other_port = "ombrel_session_4322_0a1b2c3d=" + secret;
    const std::string unnamed = "ombrel_session=" + secret;
    const std::string origin = "http://127.0.0.1:4321";
    struct Case {
        const char* what;
        // The cases fill this in the order target, Host, Origin, the Sec-Fetch-Site value, Cookie,
        // and whether the request is a socket upgrade; {} leaves a text empty, as in the case
        // without a host.
        RequestFacts facts;
        Access access;
        std::string location;
    };
    const std::string with_token = "/?token=" + secret;
    const std::string wrong_token = "/?token=" + std::string(64, 'd');
    // This is one character shorter than the secret, and its refusal shows that the token must
    // match in full, not just as a prefix.
    const std::string short_token = "/?token=" + secret.substr(1);
    const std::string deep_token = "/fonts/fonts.css?a=1&token=" + secret;
    const std::string socket_token = "/ipc?token=" + secret;  // facts only view their texts
    // A valid token in the query earns grant, and the location keeps only the path:
    // /fonts/fonts.css?a=1&token=… leads to /fonts/fonts.css, so a=1 is dropped too. A bare /
    // without a valid cookie gets blank, unless an Origin, a cross-site fetch or a foreign Host
    // shows that it came from elsewhere. Socket requests need both the cookie and this page's own
    // origin.
    const std::vector<Case> cases = {
        {"cookie", {"/app.js", host, {}, {}, cookie, false}, Access::allowed, ""},
        {"cookie, own origin", {"/app.js", host, origin, "same-origin", cookie, false}, Access::allowed, ""},
        {"typed address", {with_token, host, {}, "none", {}, false}, Access::grant, "/"},
        {"token among parameters", {deep_token, host, {}, {}, {}, false}, Access::grant, "/fonts/fonts.css"},
        {"wrong token", {wrong_token, host, {}, {}, {}, false}, Access::refused, ""},
        {"token cut short", {short_token, host, {}, {}, {}, false}, Access::refused, ""},
        {"the bare origin", {"/", host, {}, "none", {}, false}, Access::blank, ""},
        {"the bare origin, a wrong cookie", {"/", host, {}, {}, "ombrel_session_4321_0a1b2c3d=x", false}, Access::blank, ""},
        {"another run's cookie", {"/app.js", host, {}, {}, other_run, false}, Access::refused, ""},
        {"another port's cookie", {"/app.js", host, {}, {}, other_port, false}, Access::refused, ""},
        {"a cookie without port and run", {"/app.js", host, {}, {}, unnamed, false}, Access::refused, ""},
        {"nothing, another path", {"/index.html", host, {}, {}, {}, false}, Access::refused, ""},
        {"nothing, a query", {"/?x=1", host, {}, {}, {}, false}, Access::refused, ""},
        {"the bare origin from elsewhere", {"/", host, "http://evil.example", {}, {}, false}, Access::refused, ""},
        {"the bare origin, cross-site", {"/", host, {}, "cross-site", {}, false}, Access::refused, ""},
        {"the bare origin, rebound name", {"/", "attacker.example:4321", {}, {}, {}, false}, Access::refused, ""},
        {"no host", {"/", {}, {}, {}, cookie, false}, Access::refused, ""},
        {"rebound name", {"/", "attacker.example:4321", {}, {}, cookie, false}, Access::refused, ""},
        {"other port", {"/", "127.0.0.1:4322", {}, {}, cookie, false}, Access::refused, ""},
        {"other local page", {"/", host, "http://127.0.0.1:9999", {}, cookie, false}, Access::refused, ""},
        {"same-site fetch", {"/", host, {}, "same-site", cookie, false}, Access::refused, ""},
        {"cross-site", {"/", host, {}, "cross-site", cookie, false}, Access::refused, ""},
        {"absolute target", {"http://127.0.0.1:4321/", host, {}, {}, cookie, false}, Access::refused, ""},
        {"socket", {"/ipc", host, origin, {}, cookie, true}, Access::allowed, ""},
        {"socket without origin", {"/ipc", host, {}, {}, cookie, true}, Access::refused, ""},
        {"socket from elsewhere", {"/ipc", host, "http://evil.example", {}, cookie, true}, Access::refused, ""},
        {"socket with the token only", {socket_token, host, origin, {}, {}, true}, Access::refused, ""},
    };
    for (const auto& c : cases) {
        auto decision = access.decide(c.facts);
        EXPECT_EQ(decision.access, c.access) << c.what;
        EXPECT_EQ(decision.location, c.location) << c.what;
    }
}

// Port 80 stays in the origin even though it is the HTTP default, and the cookie carries the port
// and the tag in its name, followed by Path=/, HttpOnly and SameSite=Strict.
TEST(PageAccess, UrlCookieAndSecretsAreWellFormed) {
    PageAccess access(80, std::string(64, 'f'), "12345678");
    EXPECT_EQ(access.origin(), "http://127.0.0.1:80");
    EXPECT_EQ(access.page_url(), "http://127.0.0.1:80/?token=" + std::string(64, 'f'));
    EXPECT_EQ(access.session_cookie(),
              "ombrel_session_80_12345678=" + std::string(64, 'f') + "; Path=/; HttpOnly; SameSite=Strict");
    // Only the shape is checked here: 64 lowercase hex digits, plus two successive calls expected
    // to differ.
    std::string a = make_page_secret(), b = make_page_secret();
    EXPECT_EQ(a.size(), 64u);  // 256 bits
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    // The run tag has the same eight-hex-digit shape as the 0a1b2c3d that the cookie names above
    // are built from.
    std::string tag = make_run_tag();
    EXPECT_EQ(tag.size(), 8u);
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(tag, make_run_tag());
}

}  // namespace
}  // namespace ombrel::shell
