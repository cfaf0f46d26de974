// Interposes the C heap for the whole program; counting is off unless a
// thread asked for it.
#include "heap_counter.h"

#include <cstddef>

#include "gpu/vulkan/vk_driver_blocks.h"

extern "C" {
// These are glibc's own allocator entry points. The overrides below forward to them, because
// calling malloc from inside malloc would recurse into the override.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

// Thread-local state means each thread counts only its own requests, and a count on one thread
// never sees another thread's allocations.
thread_local bool tCounting = false;
thread_local uint64_t tCount = 0;
thread_local uint32_t tTableRequestsAtBegin = 0;

__attribute__((noinline)) void counted() { ++tCount; }

inline void note() {
    if (tCounting) counted();
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    note();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    note();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    note();
    return __libc_realloc(pointer, size);
}

// aligned_alloc, memalign and posix_memalign all reach the same glibc memalign, each counted once.
void* aligned_alloc(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    note();
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}

}  // extern "C"

namespace qel::test {

void begin_heap_count() {
    // Snapshots the table-request count so that end_recording_count can subtract only the growth
    // that happened after begin.
    tTableRequestsAtBegin = vk_backend::driver_block_table_requests();
    tCount = 0;
    tCounting = true;
}

uint64_t end_heap_count() {
    tCounting = false;
    return tCount;
}

uint64_t end_recording_count() {
    const uint64_t count = end_heap_count();
    // For example, a count of 610 while the table's request counter went from 3 to 5 gives 610 - 2
    // = 608.
    return count - (vk_backend::driver_block_table_requests() - tTableRequestsAtBegin);
}

}  // namespace qel::test
