#include "shell/app_context.h"

#include "ombrel/common/base64.h"
#include "ombrel/common/digest.h"
#include "shell/host_script.h"
#include "shell/ipc.h"
#include "shell/link_opener.h"
#include "shell/update_key.h"

namespace ombrel::shell {
namespace {

// The hash form a content security policy takes for an inline script.
std::string script_hash(std::string_view script) {
    return "'sha256-" + base64_encode(sha256_bytes(script)) + "'";
}

}  // namespace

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
