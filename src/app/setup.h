#pragma once
// The set-up: once, on the main thread, when the event loop is ready. It turns the stored
// data into the running state (the data folder and the log, the settings and the
// subscription), repairs what an earlier run may have left (our system proxy after a crash,
// a start-with-Windows value that starts something else), registers the shared state,
// builds the main window and the tray, and starts the background tasks.

#include <filesystem>
#include <memory>
#include <string_view>

#include "ombrel/common/result.h"
#include "store/records.h"

namespace ombrel::net {
class ProxyPlatform;
}
namespace ombrel::shell {
class Autostart;
}
namespace ombrel::store {
class LogBuffer;
}

namespace ombrel::app {

class App;

// The whole set-up; an error (the data folder unknown, the window or the tray not built)
// ends the program. Shows the window unless started minimised.
Result<void> setup(const std::shared_ptr<App>& app, bool minimized);

// With a backup in the settings: when the system proxy is still ours (on, at
// "127.0.0.1:{http_port}") or names a local proxy where nothing answers, the backup is
// written back and "[app] recovered after an unexpected exit, system proxy: {outcome}" is
// logged. A backup that was written back, or that no longer applies, leaves the settings,
// which are saved without it; one that could not be written back in full, or checked at all,
// stays for the next start to try again. False when the backup could not be judged (the
// system proxy was unreadable): this run must not write it back blindly either.
bool recover_system_proxy(store::Settings& settings, const std::filesystem::path& data_dir,
                          const std::shared_ptr<store::LogBuffer>& ring,
                          net::ProxyPlatform& platform);

// The start-with-Windows value, when it names another program than this one (another copy,
// or this one without quotes around a path with blanks, which could start another program),
// is rewritten to start this one, quoted, with "--minimized"; the old value is logged. A
// missing value is left missing. Every registry failure skips the repair without a word.
void repair_autostart(const shell::Autostart& autostart, std::string_view program_text,
                      const std::shared_ptr<store::LogBuffer>& ring);

}  // namespace ombrel::app
