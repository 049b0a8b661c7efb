#include "alloc_meter.h"

#include <malloc.h>
#include <atomic>
#include <cstdlib>
#include <new>

namespace ombrel::bench {
namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};
std::atomic<std::size_t> baseline{0};

// Blocks are counted by the allocator's own usable size, on allocation and release alike,
// so the blocks themselves stay exactly as the program would get them without the meter.
void* allocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    size = malloc_usable_size(block);
    std::size_t now = held.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return block;
}

void release(void* p) noexcept {
    if (!p) return;
    held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void reset_peak_allocation() {
    std::size_t now = held.load();
    baseline = now;
    peak = now;
}

std::size_t peak_extra_allocation() {
    return peak.load() - baseline.load();
}

}  // namespace ombrel::bench

// Over-aligned allocations keep the library's own operators; nothing here needs them.
void* operator new(std::size_t size) {
    return ombrel::bench::allocate(size);
}
void* operator new[](std::size_t size) {
    return ombrel::bench::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ombrel::bench::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
    ombrel::bench::release(p);
}
void operator delete[](void* p) noexcept {
    ombrel::bench::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    ombrel::bench::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    ombrel::bench::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    ombrel::bench::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    ombrel::bench::release(p);
}
