/*
 * Hands each notification to the tray set last; one mutex covers both calls, so set_tray waits
 * until a show in progress returns.
 */
#include "shell/notifier.h"

namespace ombrel::shell {

void Notifier::set_tray(platform::Tray* tray) {
    std::lock_guard lock(mutex_);
    tray_ = tray;
}

Result<void> Notifier::show(std::string_view title, std::string_view body) {
    std::lock_guard lock(mutex_);
    if (!tray_) return make_error("no tray icon to show the notification");
    return tray_->show_balloon(title, body);
}

}  // namespace ombrel::shell
