#pragma once
// How the process's memory allocator is set up, once, at the start of main before any other
// thread runs.

namespace ombrel::platform {

// Lets every thread allocate from one shared heap. The client's threads are few and mostly
// idle, and its large transient allocations (a snapshot of a thousand servers, a downloaded
// subscription) happen on whichever runtime thread serves the request: with a heap per
// thread each of them would keep its own high-water mark of freed memory resident.
void share_one_heap();

}  // namespace ombrel::platform
