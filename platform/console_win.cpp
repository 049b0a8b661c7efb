#include <windows.h>

#include "ombrel/platform/console.h"

namespace ombrel::platform {

void attach_parent_console() {
    (void)AttachConsole(ATTACH_PARENT_PROCESS);
}

}  // namespace ombrel::platform
