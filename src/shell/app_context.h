#pragma once
// The application manifest: the fixed description of the client that the shell is built
// from. Everything is decided when the program is built; the only thing read at run time is
// the program's icon resource.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/common/json.h"
#include "ombrel/platform/icon_resource.h"
#include "ombrel/common/result.h"
#include "ombrel/common/semver.h"
#include "shell/assets.h"

namespace ombrel::shell {

inline constexpr std::string_view kProductName = "Ombrel";
// The product's version: the CMake project's, like the user agent's and the version
// resource's, so that all of them read the same.
inline constexpr std::string_view kAppVersion = OMBREL_VERSION;
// Names the per-user data folder.
inline constexpr std::string_view kAppIdentifier = "app.ombrel.client";
// The icon resource of the program file.
inline constexpr std::uint16_t kAppIconResource = 32512;
// The update feed (the only endpoint; "https" only).
inline constexpr std::string_view kUpdateEndpoint = "https://ombrel.app/app/windows/latest.json";

struct PackageInfo {
    std::string name;
    SemVer version;
    std::vector<std::string> authors;
    std::string description;
    std::string program_name;
};

// The page of one window may call these host operations; the link opener only within its
// URL scope.
struct Capability {
    std::string window;
    std::vector<std::string> operations;
    std::vector<std::string> url_scope;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of the two-line minisign public-key file
    std::string install_mode;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;  // "../ui", where the page's files came from
    std::vector<std::string> bundle_icons;
    std::optional<std::string> content_security_policy;  // none
    std::vector<std::string> script_hashes;  // of the injected host scripts
    json::Value plugins;                     // {"updater": {...}}
    UpdaterConfig updater;
    PackageInfo package;
    platform::RgbaImage default_window_icon;
    Capability capability;
    std::span<const std::string_view> plugin_scripts;
    std::span<const Asset> assets;
};

// Builds the manifest. Fails only when the program's icon resource cannot be read.
Result<AppContext> app_context();

// Whether an update endpoint may be used: an "https" address.
bool update_endpoint_allowed(std::string_view url);

}  // namespace ombrel::shell
