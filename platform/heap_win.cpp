#include "ombrel/platform/heap.h"

namespace ombrel::platform {

// The CRT allocates every thread's memory from the one process heap already.
void share_one_heap() {}

}  // namespace ombrel::platform
