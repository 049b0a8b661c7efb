#include "ombrel/platform/heap.h"

#include <malloc.h>

namespace ombrel::platform {

// glibc gives threads arenas of their own as soon as they contend for the main one; one
// arena is what the Windows CRT's single process heap does anyway.
void share_one_heap() {
    mallopt(M_ARENA_MAX, 1);
}

void return_free_heap() {
    malloc_trim(0);
}

}  // namespace ombrel::platform
