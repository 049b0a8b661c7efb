#include "service_log.h"

#include <string>

#include "ombrel/shared/rotating_log.h"
#include "ombrel/shared/service_files.h"
#include "ombrel/platform/clock.h"

namespace ombrel::service {

void log_line(std::string_view message) {
    const auto dir = service_install_dir();
    std::string line = std::to_string(platform::unix_now());
    line += ' ';
    line += message;
    (void)append_rotating_log(dir / kServiceLogName, dir / kServiceOldLogName, line);
}

}  // namespace ombrel::service
