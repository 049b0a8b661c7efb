#pragma once
// Updates of the client from its signed feed: the background check and the page's two
// commands. The feed, its verification and the installation are the updater's (update/).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ombrel/common/result.h"
#include "shell/ipc.h"
#include "update/updater.h"

namespace ombrel::app {

class App;

// The environment variable whose value, when set, replaces the manifest's feed address.
inline constexpr std::string_view kUpdateUrlVariable = "OMBREL_UPDATE_URL";
inline constexpr std::chrono::seconds kFirstCheckDelay{15};
inline constexpr std::chrono::seconds kCheckInterval{21600};

// The updater of the manifest's settings and the running version, with: the feed address of
// OMBREL_UPDATE_URL when it is set and valid Unicode (the URL parser's error for one that is
// not a URL; update::kInsecureEndpoint for one that is not "https"), the installer argument
// "/D={folder of the running program}" when that is known, and before_update_install as the
// hook before the installer starts. Logs nothing.
Result<update::Updater> build_updater(const std::shared_ptr<App>& app);

// Checks the feed. A build error comes back unchanged (nothing logged or stored); a check
// error is logged as "update check failed: {}" and returned. Otherwise the state's `update`
// becomes {"notes", "version"} of the found release or null, the state is published, and a
// version not stored before is logged ("update available: {}") and announced (notify).
// The found version, or none.
boost::asio::awaitable<Result<std::optional<std::string>>> check_update(std::shared_ptr<App> app);

// Checks the feed kFirstCheckDelay after it starts, then kCheckInterval after each check
// has ended; never ends. `sleep` replaces the wait (tests).
boost::asio::awaitable<void> update_check_loop(std::shared_ptr<App> app);
boost::asio::awaitable<void> update_check_loop(
    std::shared_ptr<App> app,
    std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep);

// The bodies of the commands "check_for_updates" (the version or null) and
// "install_update": build, check again ("no_update" when nothing is offered), set
// `updating` and publish, download with "update_progress" {"got", "total"} events, verify,
// then run before_update_install, start the installer and end the program. A failure of the
// download or after it sets `updating` back, logs "update failed: {}", publishes and
// rejects with the error's text. Each answers the call through its reply.
boost::asio::awaitable<void> check_for_updates(std::shared_ptr<App> app, shell::Reply reply);
boost::asio::awaitable<void> install_update(std::shared_ptr<App> app, shell::Reply reply);

// The hook before the installer starts: logs "installing the update, closing" and
// disconnects (stop_connection), which also restores the system proxy and saves the
// settings. The program's exit handler does not run on this path.
void before_update_install(App& app);

// What tests change of the updater: the public key (instead of the manifest's), the
// authority that the feed's certificate must chain to (instead of the system's store), how
// the program ends once the installer has started (instead of exiting the process), where
// the package is stored and the download's stall limit. Set only by code in the process:
// nothing outside it (no variable, file or argument) reaches these.
struct UpdaterTestSeams {
    std::string pubkey;  // Base64 of the public-key file; empty: the manifest's
    std::string ca_pem;
    std::function<void(int)> end_program;
    std::filesystem::path download_dir;
    std::optional<std::chrono::seconds> stall_timeout;
};
void set_updater_test_seams(std::optional<UpdaterTestSeams> seams);

}  // namespace ombrel::app
