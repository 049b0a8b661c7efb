#pragma once
// The updater's interface: check the feed, download with progress, verify against the
// manifest's public key, install. Its body comes with the updates; the client drives it from
// its own code (the page cannot reach it).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ombrel/common/result.h"
#include "shell/app_context.h"

namespace ombrel::shell {

// An update that the feed offers.
struct UpdateOffer {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;        // the package
    std::string signature;  // minisign, over the package
};

class Updater {
  public:
    virtual ~Updater() = default;
    // The feed's offer when it is newer than the running version; nullopt when none is.
    virtual Result<std::optional<UpdateOffer>> check() = 0;
    // The package's bytes, verified against the public key; on_chunk gets the size of each
    // received piece and the announced total, when there is one.
    virtual Result<std::string> download(
        const UpdateOffer& offer,
        const std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>& on_chunk) = 0;
    // Calls before_exit, starts the installer (passive) and ends the program.
    virtual Result<void> install(const std::string& package, const std::function<void()>& before_exit) = 0;
};

}  // namespace ombrel::shell
