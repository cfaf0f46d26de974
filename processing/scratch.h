#pragma once
// Scratch memory of the calling thread: its linear allocator, or the process
// allocator on a thread that has not registered.
#include "core/allocator.h"
#include "core/linear_allocator.h"
#include "core/memory_globals.h"

namespace qel {

inline Allocator* thread_scratch_or_heap(LinearAllocator* linear) {
    return linear ? static_cast<Allocator*>(linear) : memory_globals::system_allocator();
}

// The thread's linear allocator when `bytes` fit twice into what is left of it and
// no enclosing scope holds it (so the caller's scope gets it all back), else the
// process allocator. For work whose many small blocks all die together.
inline Allocator* thread_scratch_if_fits(LinearAllocator* linear, uint64_t bytes) {
    if (linear && !linear->is_locked() && linear->capacity() > linear->offset() &&
        2 * bytes < static_cast<uint64_t>(linear->capacity() - linear->offset())) {
        return linear;
    }
    return memory_globals::system_allocator();
}

}  // namespace qel
