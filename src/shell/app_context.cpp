#include "shell/app_context.h"

#include <charconv>

#include "ombrel/common/base64.h"
#include "ombrel/common/digest.h"
#include "shell/host_script.h"
#include "shell/ipc.h"
#include "shell/link_opener.h"
#include "shell/update_key.h"

namespace ombrel::shell {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The hash form a content security policy takes for an inline script.
std::string script_hash(std::string_view script) {
    return "'sha256-" + base64_encode(sha256_bytes(script)) + "'";
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    auto bad = make_error("invalid version: " + std::string(text));
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build_metadata = std::string(text.substr(plus + 1));
        if (v.build_metadata.empty()) return bad;
        text = text.substr(0, plus);
    }
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (v.pre_release.empty()) return bad;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return bad;
        auto n = number(text.substr(0, dot));
        if (!n) return bad;
        *parts[i] = *n;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return v;
}

bool update_endpoint_allowed(std::string_view url) {
    return url.substr(0, 8) == "https://" && url.size() > 8;
}

Result<AppContext> app_context() {
    auto icon = platform::load_icon_resource(kAppIconResource);
    if (!icon) return std::move(icon).take_error();

    AppContext ctx;
    ctx.product_name = std::string(kProductName);
    ctx.version = std::string(kAppVersion);
    ctx.identifier = std::string(kAppIdentifier);
    ctx.frontend_dist = "../ui";
    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                        "icons/icon.ico"};
    for (std::string_view part : host_script_parts()) ctx.script_hashes.push_back(script_hash(part));

    ctx.updater.endpoints = {std::string(kUpdateEndpoint)};
    ctx.updater.pubkey = base64_encode(kUpdatePublicKeyFile);
    ctx.updater.install_mode = "passive";
    ctx.plugins = json::Value{{"updater",
                               {{"endpoints", ctx.updater.endpoints},
                                {"pubkey", ctx.updater.pubkey},
                                {"windows", {{"installMode", ctx.updater.install_mode}}}}}};

    auto version = parse_semver(kAppVersion);
    if (!version) return std::move(version).take_error();
    ctx.package = {std::string(kProductName), *version, {}, "Ombrel VPN for Windows", "ombrel"};
    ctx.default_window_icon = std::move(*icon);

    ctx.capability.window = "main";
    for (std::string_view op : granted_operations()) ctx.capability.operations.emplace_back(op);
    for (std::string_view pattern : kLinkScope) ctx.capability.url_scope.emplace_back(pattern);
    ctx.plugin_scripts = std::span<const std::string_view>(host_script_parts());
    ctx.assets = page_assets();
    return ctx;
}

}  // namespace ombrel::shell
