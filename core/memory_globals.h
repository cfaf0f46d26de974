#pragma once
// The process allocator of one module and the calling thread's
// scratch allocators (linear 64 MiB, stack 16 MiB, bitmap 256 x 4096 bytes).
#include <cstdint>

#include "core/allocator.h"

namespace qel {

class LinearAllocator;
class StackAllocator;
class BitmapAllocator;

enum ESystemAllocatorType : int32_t {
    SystemAllocatorType_System = 0,      // SystemAllocator
    SystemAllocatorType_Track = 1,       // TrackAllocator (used by all three modules)
    SystemAllocatorType_TrackDebug = 2,  // TrackDebugAllocator
};

namespace memory_globals {

inline constexpr uint32_t kThreadLinearCapacity = 0x4000000u;  // 64 MiB
inline constexpr uint32_t kThreadStackCapacity = 0x1000000u;   // 16 MiB
inline constexpr uint32_t kThreadBitmapBlockSize = 4096u;
inline constexpr uint32_t kThreadBitmapBlockCount = 256u;

void initialize(int32_t type);
void shutdown();
void register_thread();
void unregister_thread();

// The process allocator (null when not initialized, after the assertion).
Allocator* system_allocator();
int32_t system_allocator_type();
// The calling thread's allocators; null for a thread that has not registered.
LinearAllocator* thread_linear_allocator();
StackAllocator* thread_stack_allocator();
BitmapAllocator* thread_bitmap_allocator();

// Live bytes of a tracking process allocator (0 for type 0).
uint64_t allocated_bytes();
// true when every tracked block came back (always true for type 0).
bool no_leaks();

}  // namespace memory_globals
}  // namespace qel
