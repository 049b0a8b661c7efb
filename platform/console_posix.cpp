#include "ombrel/platform/console.h"

namespace ombrel::platform {

void attach_parent_console() {}

}  // namespace ombrel::platform
