#pragma once
// How the process's memory allocator is set up, once, at the start of main before any other
// thread runs, and how it gives memory back after a burst.

namespace ombrel::platform {

// Lets every thread allocate from one shared heap. The client's threads are few and mostly
// idle, and its large transient allocations (a snapshot of a thousand servers, a downloaded
// subscription) happen on whichever runtime thread serves the request: with a heap per
// thread each of them would keep its own high-water mark of freed memory resident.
void share_one_heap();

// Gives the system back the heap's free pages, also those between blocks still in use, which
// the allocator otherwise keeps resident. For the moments after a burst of freeing (a cache
// dropped, a large pass over); it costs a walk over the heap, so not for every free.
void return_free_heap();

}  // namespace ombrel::platform
