#pragma once
// Notifications with a title and a body, shown by the tray icon (a balloon, which Windows 10
// and 11 show as a toast; recorded by the Linux stand-in). Without a tray there is nowhere to
// show them: the failure comes back as text.

#include <mutex>
#include <string_view>

#include "ombrel/platform/tray.h"
#include "ombrel/common/result.h"

namespace ombrel::shell {

class Notifier {
  public:
    // The tray that shows the notifications from now on (null: none).
    void set_tray(platform::Tray* tray);
    Result<void> show(std::string_view title, std::string_view body);

  private:
    std::mutex mutex_;
    platform::Tray* tray_ = nullptr;
};

}  // namespace ombrel::shell
