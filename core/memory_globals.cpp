// Memory globals and thread registration.
#include "core/memory_globals.h"

#include <atomic>
#include <mutex>

#include "core/bitmap_allocator.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/stack_allocator.h"
#include "core/system_allocator.h"
#include "core/track_allocator.h"
#include "core/track_debug_allocator.h"

namespace qel {
namespace memory_globals {

namespace {

// Held by initialize, shutdown, allocated_bytes and no_leaks; the other entry points do not take
// it.
constinit std::mutex gMutex;
constinit std::atomic<bool> gInitialized{false};
constinit int32_t gType = 0;
constinit Allocator* gAllocator = nullptr;

// Each thread's scratch allocators, made on the process allocator by register_thread and given
// back by unregister_thread; null on a thread that never registered.
thread_local LinearAllocator* tLinear = nullptr;
thread_local BitmapAllocator* tBitmap = nullptr;
thread_local StackAllocator* tStack = nullptr;

constexpr const char* kNotInitialized = "Memory Globals: Memory globals not initialized.";

// Used by every entry point except initialize and system_allocator_type; when not initialized it
// asserts with kNotInitialized, and the caller returns its empty value (null, 0 or true).
bool check_initialized() {
    if (gInitialized) return true;
    QEL_ASSERT_MSG(kNotInitialized);
    return false;
}

// Both under gMutex.
uint64_t live_bytes_locked() {
    // Only the two tracking allocators count bytes, so the cast is chosen by gType, which
    // initialize sets to match the object it made; a plain SystemAllocator reports 0.
    if (!gAllocator) return 0;
    switch (gType) {
        case SystemAllocatorType_Track: return static_cast<TrackAllocator*>(gAllocator)->live_bytes();
        case SystemAllocatorType_TrackDebug: return static_cast<TrackDebugAllocator*>(gAllocator)->live_bytes();
        default: return 0;
    }
}

bool no_leaks_locked() {
    if (!gAllocator) return true;
    switch (gType) {
        case SystemAllocatorType_Track: return static_cast<TrackAllocator*>(gAllocator)->no_leaks();
        case SystemAllocatorType_TrackDebug: return static_cast<TrackDebugAllocator*>(gAllocator)->no_leaks();
        default: return true;
    }
}

}  // namespace

void initialize(int32_t type) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gInitialized) QEL_ASSERT_MSG("Memory Globals: Memory globals already initialized.");
    // Stored even for an unknown type, so system_allocator_type reports the value that was passed.
    gType = type;
    switch (type) {
        case SystemAllocatorType_System: gAllocator = new SystemAllocator(); break;
        case SystemAllocatorType_Track: gAllocator = new TrackAllocator(); break;
        case SystemAllocatorType_TrackDebug: gAllocator = new TrackDebugAllocator(); break;
        default:
            QEL_ASSERT_MSG("Memory Globals: Invalid system allocator type.");
            gAllocator = nullptr;  // no process allocator exists then
            break;
    }
    // Set even when no allocator was made, so later calls pass check_initialized and then find
    // gAllocator null, which register_thread and unregister_thread test for.
    gInitialized = true;
}

void shutdown() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!check_initialized()) return;
    // The leak check runs before the allocator is deleted, while its tracking records still exist;
    // a leak is reported, but shutdown goes on.
    if (!no_leaks_locked()) QEL_ASSERT_MSG("Memory Globals: Leak detected at shutdown.");
    gInitialized = false;
    delete gAllocator;
    gAllocator = nullptr;
}

void register_thread() {
    if (!check_initialized() || !gAllocator) return;
    if (tStack || tLinear || tBitmap) QEL_ASSERT_MSG("Memory Globals: Thread already registered.");
    // Each scratch allocator is an object on the process allocator and is also given gAllocator as
    // its parent, with the capacities from memory_globals.h.
    tStack = gAllocator->make_new<StackAllocator>(gAllocator, kThreadStackCapacity);
    tLinear = gAllocator->make_new<LinearAllocator>(gAllocator, kThreadLinearCapacity);
    tBitmap = gAllocator->make_new<BitmapAllocator>(gAllocator, kThreadBitmapBlockSize, kThreadBitmapBlockCount);
}

void unregister_thread() {
    if (!check_initialized() || !gAllocator) return;
    if (!tStack || !tLinear || !tBitmap)
        QEL_ASSERT_MSG("Memory Globals: Thread hasn't registered prior to the unregister call.");
    if (tStack) {
        gAllocator->make_delete(tStack);
        tStack = nullptr;
    }
    if (tLinear) {
        // A linear allocator with a non-zero offset still has blocks taken; this is reported
        // before it is deleted.
        if (tLinear->offset() != 0) QEL_ASSERT_MSG("Linear Allocator: Linear allocator has memory flagged as still in use.");
        gAllocator->make_delete(tLinear);
        tLinear = nullptr;
    }
    if (tBitmap) {
        gAllocator->make_delete(tBitmap);
        tBitmap = nullptr;
    }
}

Allocator* system_allocator() {
    if (!check_initialized()) return nullptr;
    return gAllocator;
}

// Read without the mutex or the initialized check; 0 before the first initialize.
int32_t system_allocator_type() { return gType; }

LinearAllocator* thread_linear_allocator() {
    if (!check_initialized()) return nullptr;
    return tLinear;
}

StackAllocator* thread_stack_allocator() {
    if (!check_initialized()) return nullptr;
    return tStack;
}

BitmapAllocator* thread_bitmap_allocator() {
    if (!check_initialized()) return nullptr;
    return tBitmap;
}

uint64_t allocated_bytes() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!check_initialized()) return 0;
    return live_bytes_locked();
}

bool no_leaks() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!check_initialized()) return true;
    return no_leaks_locked();
}

}  // namespace memory_globals
}  // namespace qel
