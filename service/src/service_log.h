#pragma once
// The service's log: "service.log" in the install folder, one line per message, "{unix
// seconds} {message}", rotated to "service.old.log" above 512 KiB. Best effort: a failure
// is never reported, and a missing install folder loses the line (it is never created).
// Lines of all threads are serialised, rotation included.

#include <string_view>

namespace ombrel::service {

void log_line(std::string_view message);

}  // namespace ombrel::service
