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

}  // namespace qel
