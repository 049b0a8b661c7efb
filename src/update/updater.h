#pragma once
// The client's updater: it reads the feed (feed.h), offers a release later than the running
// version, downloads its package with progress, verifies the package's minisign signature
// against the built-in public key, stores it, runs the before-exit hook, starts the installer
// and ends the program.
//
// Nothing downloaded is stored or started before its signature has verified, and a release
// that is not later than the running version is never installed, whatever the feed says.
// Every request goes direct (no proxy), verifies certificates, carries the updater's own
// user agent and is bounded: the feed by a total time-out and a size cap, the package by a
// stall time-out (no byte for that long) and a size cap.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ombrel/common/result.h"
#include "update/feed.h"

namespace ombrel::update {

inline constexpr std::size_t kMaxFeedBytes = 1u << 20;
inline constexpr std::size_t kMaxPackageBytes = 512u << 20;

// The error of an endpoint that is not an "https" address.
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

struct UpdaterConfig {
    // The feed's addresses, tried in order until one answers.
    std::vector<std::string> endpoints;
    // Base64 of the two-line minisign public-key file (the application manifest's form).
    std::string pubkey;
    // "passive": the installer shows its progress and asks nothing ("/P"), and starts the
    // program again when it is done ("/R"). Any other mode adds no argument.
    std::string install_mode = "passive";
    std::string current_version;
    // Given to the installer after those of the install mode, in order. An argument that
    // begins with "/D=" (the installation folder) is passed unquoted, as installers read it
    // to the end of the line.
    std::vector<std::string> installer_args;
    // Runs after the package is stored and before the installer starts.
    std::function<void()> before_exit;
    // Ends the program once the installer has started. Default: the process exits at once
    // with the code, without any other clean-up.
    std::function<void(int)> end_program;
    // Where the blocking steps run (storing the package, the hook, starting the installer);
    // none: on the thread that drives the installation.
    boost::asio::any_io_executor blocking;

    std::chrono::milliseconds feed_timeout{30000};
    std::chrono::seconds stall_timeout{30};
    std::size_t max_package = kMaxPackageBytes;
    // Where the package is stored, in a new folder of its own; empty: the system's temporary
    // folder.
    std::filesystem::path download_dir;
    // PEM certificates to trust instead of the system's store. For tests only.
    std::string ca_pem;
};

// The size of each received piece of the package, and the announced total (Content-Length,
// when the server sent a number), called as the pieces arrive.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// A release that the feed offered, with what installing it needs.
class Update {
  public:
    Update(UpdateRecord record, std::shared_ptr<const UpdaterConfig> config);

    const UpdateRecord& record() const { return record_; }

    // Downloads the package (one GET, "Accept: application/octet-stream"), calls on_chunk
    // for every received piece and on_download_end after the last, verifies the signature,
    // stores the installer, runs the before-exit hook, starts the installer with the
    // install mode's and the configured arguments, and ends the program with exit code 0.
    // Errors, the first that happens: "the release {v} is not later than the running version
    // {c}" (nothing is downloaded), "Download request failed with status: {status reason}",
    // "update download failed: {transfer error}", the signature's errors (minisign.h, and
    // "the signature does not name the release {v}"), "could not store the installer:
    // {}", "could not start the installer: {}". Returns only when it failed or the program
    // was not ended.
    boost::asio::awaitable<Result<void>> download_and_install(
        ChunkCallback on_chunk, std::function<void()> on_download_end) const;

  private:
    UpdateRecord record_;
    std::shared_ptr<const UpdaterConfig> config_;
};

class Updater {
  public:
    explicit Updater(std::shared_ptr<const UpdaterConfig> config) : config_(std::move(config)) {}

    // The feed's release when it is later than the running version, else none. Errors: the
    // last endpoint's ("update feed unreachable: {}", "update feed answered with status:
    // {status reason}", "invalid update feed: {}").
    boost::asio::awaitable<Result<std::optional<Update>>> check() const;

  private:
    std::shared_ptr<const UpdaterConfig> config_;
};

// Seeded with the manifest's settings and the running version; each build_updater adjusts
// it and builds.
class UpdaterBuilder {
  public:
    explicit UpdaterBuilder(UpdaterConfig seed) : config_(std::move(seed)) {}

    UpdaterBuilder& endpoints(std::vector<std::string> urls);
    UpdaterBuilder& installer_arg(std::string arg);
    UpdaterBuilder& on_before_exit(std::function<void()> hook);

    // Errors: kInsecureEndpoint for an endpoint that is not an "https" address, "no update
    // endpoint", "invalid public key".
    Result<Updater> build() const;

  private:
    UpdaterConfig config_;
};

// The parameter line of the installer: the install mode's arguments, then the configured
// ones, each quoted by the Windows rules except a "/D=" argument.
std::string installer_parameters(const UpdaterConfig& config);

// The total of a Content-Length value: an unsigned decimal number, a leading "+" allowed.
std::optional<std::uint64_t> content_length_total(std::string_view value);

}  // namespace ombrel::update
