#include "ombrel/platform/heap.h"

#include <windows.h>

namespace ombrel::platform {

// The CRT allocates every thread's memory from the one process heap already.
void share_one_heap() {}

// Coalesces the process heap's free blocks and decommits the large free ones.
void return_free_heap() {
    HeapCompact(GetProcessHeap(), 0);
}

}  // namespace ombrel::platform
