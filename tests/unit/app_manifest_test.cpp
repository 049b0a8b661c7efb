// The application manifest, the injected host scripts and the link opener's scope.
#include <gtest/gtest.h>

#include "http/http_client.h"
#include "ombrel/common/base64.h"
#include "shell/app_context.h"
#include "shell/host_script.h"
#include "shell/link_opener.h"

namespace ombrel::shell {
namespace {

TEST(AppManifest, IdentityPackageAndUpdaterAreTheProducts) {
    auto ctx = app_context();
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->product_name, "Ombrel");
    // One version, read alike by the manifest, the package and the user agent.
    EXPECT_EQ(ctx->version, "0.2.11");
    EXPECT_EQ(http::app_user_agent_text(), "Ombrel/" + ctx->version + " (Windows)");
    EXPECT_EQ(std::count(ctx->identifier.begin(), ctx->identifier.end(), '.'), 2);
    EXPECT_EQ(ctx->package.name, "Ombrel");
    EXPECT_EQ(ctx->package.version, *parse_semver(ctx->version));
    EXPECT_TRUE(ctx->package.authors.empty());
    EXPECT_EQ(ctx->package.description, "Ombrel VPN for Windows");
    EXPECT_EQ(ctx->package.program_name, "ombrel");
    EXPECT_EQ(ctx->frontend_dist, "../ui");
    EXPECT_FALSE(ctx->content_security_policy);

    // The updater: one https endpoint, a minisign public key file of two lines, passive.
    ASSERT_EQ(ctx->updater.endpoints.size(), 1u);
    EXPECT_TRUE(update_endpoint_allowed(ctx->updater.endpoints[0]));
    EXPECT_TRUE(ctx->updater.endpoints[0].ends_with("/app/windows/latest.json"));
    EXPECT_EQ(ctx->updater.pubkey.size(), 152u);
    auto key = base64_decode(ctx->updater.pubkey);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->starts_with("untrusted comment: "));
    EXPECT_EQ(std::count(key->begin(), key->end(), '\n'), 2);
    EXPECT_EQ(ctx->plugins["updater"]["windows"], (json::Value{{"installMode", "passive"}}));
    EXPECT_EQ(ctx->plugins.size(), 1u);

    // Four script hashes, one per injected script, each 'sha256-' Base64 and a quote.
    ASSERT_EQ(ctx->script_hashes.size(), 4u);
    for (const auto& hash : ctx->script_hashes) {
        EXPECT_EQ(hash.size(), 53u) << hash;
        EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'")) << hash;
    }

    EXPECT_EQ(ctx->default_window_icon.rgba.size(),
              std::size_t{ctx->default_window_icon.width} * ctx->default_window_icon.height * 4);
    EXPECT_GE(ctx->default_window_icon.width, 16u);
    EXPECT_EQ(ctx->assets.size(), page_assets().size());
}

TEST(AppManifest, TheWindowMayNotCloseOrHideItself) {
    auto ctx = app_context();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->capability.window, "main");
    auto has = [&](std::string_view op) {
        return std::find(ctx->capability.operations.begin(), ctx->capability.operations.end(), op) !=
               ctx->capability.operations.end();
    };
    for (auto op : {"window.minimize", "window.toggleMaximize", "window.startDragging", "invoke",
                    "listen", "opener.openUrl", "clipboard.readText", "clipboard.writeText"})
        EXPECT_TRUE(has(op)) << op;
    for (auto op : {"window.close", "window.hide", "window.setSize", "window.create", "updater.install",
                    "autostart.enable", "clipboard.readImage"})
        EXPECT_FALSE(has(op)) << op;
    EXPECT_EQ(ctx->capability.url_scope,
              (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(AppManifest, VersionsParseAsSemanticVersions) {
    EXPECT_EQ(*parse_semver("1.20.3-rc.1+build.5"), (SemVer{1, 20, 3, "rc.1", "build.5"}));
    for (auto bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "v1.2.3"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    for (auto url : {"http://ombrel.app/latest.json", "ftp://x/y", "https://", "HTTPS-ish"})
        EXPECT_FALSE(update_endpoint_allowed(url)) << url;
}

TEST(HostScript, GoesBeforeThePagesOwnScripts) {
    std::string scripts;
    for (auto part : host_script_parts()) scripts += "<script>" + std::string(part) + "</script>";
    struct Case {
        const char* html;
        std::string expected;
    };
    const Case cases[] = {
        {"<!doctype html><html><head><title>t</title><script src=\"a.js\"></script></head></html>",
         "<!doctype html><html><head>" + scripts + "<title>t</title><script src=\"a.js\"></script></head></html>"},
        {"<HTML><HEAD lang=\"ru\"><SCRIPT src=a.js></SCRIPT>",
         "<HTML><HEAD lang=\"ru\">" + scripts + "<SCRIPT src=a.js></SCRIPT>"},
        {"<header></header><script src=a.js></script>", "<header></header>" + scripts + "<script src=a.js></script>"},
        {"<!DOCTYPE html><body>x</body>", "<!DOCTYPE html>" + scripts + "<body>x</body>"},
        {"plain", scripts + "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(inject_host_script(c.html), c.expected) << c.html;
}

TEST(LinkOpener, OnlyMailTelephoneAndWebAddressesOpen) {
    const std::pair<const char*, bool> cases[] = {
        {"https://ombrel.app/help", true}, {"http://example.com", true},  {"HTTPS://EXAMPLE.COM", true},
        {"mailto:support@example.com", true}, {"tel:+15551234", true},    {"file:///C:/Windows/system32/calc.exe", false},
        {"javascript:alert(1)", false},     {"ms-settings:network", false}, {"https:relative", false},
        {"ftp://example.com", false},       {"", false},                    {" https://x", false},
        {"C:\\Windows\\notepad.exe", false}, {"\\\\server\\share", false},
        // In scope, and still what a handler's command line or a shell script must not get.
        {"https://example.com/a b", false},
        {"https://example.com/\t", false},
        {"https://example.com/\r\nx", false},
        {"https://example.com/\x7f", false},
        {"https://example.com/\xc2\x85", false},      // U+0085, a C1 control
        {"https://example.com/\xc2\xa0", false},      // a no-break space
        {"https://example.com/\xe3\x80\x80", false},  // an ideographic space
        {"https://example.com/\xff", false},          // not UTF-8
        {"https://example.com/\" --gpu-launcher=calc", false},
        {"https://example.com/'$(id)'", false},
        {"https://example.com/`id`", false},
        {"mailto:a b@example.com", false},
        {"tel:+1 555 1234", false},
        // User information shows one host and leads to another; a web address needs a host.
        {"https://ombrel.app@evil.example/", false},
        {"https://user:password@example.com/", false},
        {"https://ombrel.app\\@evil.example/", false},
        {"https://", false},
        {"https:///example.com", false},
        {"https://:443/", false},
        {"https://?q", false},
        {"http://[::1]:8080/", true},
        {"https://example.com:8443/path?q=a@b#c@d", true},
        {"https://social.example/@ombrel", true},
        {"https://example.com/%20%22", true},
        {"https://пример.рф/путь", true},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(link_allowed(url), allowed) << url;
    EXPECT_EQ(open_link("file:///etc/passwd").error(), "url not allowed");
    EXPECT_EQ(open_link("https://user@example.com/").error(), "url not allowed");
}

}  // namespace
}  // namespace ombrel::shell
