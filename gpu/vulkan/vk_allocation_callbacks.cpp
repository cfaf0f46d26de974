// Host memory the driver asks for: command-scope blocks come from the table's
// arena (they live only for one call), everything else from the table
// allocator. Every block handed out is recorded with its size and maker, so
// that a reallocation keeps exactly the driver's bytes and a block goes back
// to the allocator that made it; a pointer the driver was never given is
// refused with a line instead of being freed into the heap.
#include <cstring>
#include <mutex>

#include "core/arena_allocator.h"
#include "core/heap_faults.h"
#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_driver_blocks.h"

namespace qel::vk_backend {

namespace {

std::mutex gCallbacksMutex;
VkAllocationCallbacks gCallbacks = {};
bool gInstalled = false;

uint32_t fit_alignment(size_t alignment) { return alignment < 9 ? 8u : static_cast<uint32_t>(alignment); }

// A new block of `size` bytes, recorded; null when none can be had.
void* new_block(size_t size, size_t alignment, VkSystemAllocationScope scope) {
    Allocator* table = GraphicsAPI::get_allocator();
    ArenaAllocator* arena = GraphicsAPI::get_arena_allocator();
    if (!table) return nullptr;
    const uint64_t bytes = size == 0 ? 1 : size;
    Allocator* maker = scope == VK_SYSTEM_ALLOCATION_SCOPE_COMMAND && arena ? static_cast<Allocator*>(arena) : table;
    void* p = maker->allocate(bytes, fit_alignment(alignment));
    // A full arena must not fail the driver's call: the table allocator serves it.
    if (!p && maker != table) {
        maker = table;
        p = table->allocate(bytes, fit_alignment(alignment));
    }
    if (!p) return nullptr;
    if (!add_driver_block(p, DriverBlock{maker, bytes})) {
        maker->deallocate(p);
        return nullptr;
    }
    return p;
}

void* VKAPI_PTR allocate(void*, size_t size, size_t alignment, VkSystemAllocationScope scope) {
    if (heap_faults::driver_request_fails()) return nullptr;
    const heap_faults::Exemption driverMemory;
    return new_block(size, alignment, scope);
}

void VKAPI_PTR free_memory(void*, void* memory) {
    if (!memory) return;
    DriverBlock block;
    if (!take_driver_block(memory, &block)) {
        QEL_LOG_ERROR("Vulkan API", "The driver freed memory it was never given (%p); it is left alone.", memory);
        return;
    }
    block.allocator->deallocate(memory);
}

// A new block holding the old one's bytes up to the new size; on failure the
// old block stays as it was, as the driver expects.
void* VKAPI_PTR reallocate(void* user, void* original, size_t size, size_t alignment, VkSystemAllocationScope scope) {
    if (!original) return allocate(user, size, alignment, scope);
    // A reallocation to size 0 is a free: handing back a 1-byte block would
    // leave the driver with memory it never frees.
    if (size == 0) {
        free_memory(user, original);
        return nullptr;
    }
    if (heap_faults::driver_request_fails()) return nullptr;
    const heap_faults::Exemption driverMemory;
    DriverBlock old;
    if (!find_driver_block(original, &old)) {
        QEL_LOG_ERROR("Vulkan API", "The driver reallocated memory it was never given (%p); refused.", original);
        return nullptr;
    }
    void* moved = new_block(size, alignment, scope);
    if (!moved) return nullptr;
    std::memcpy(moved, original, static_cast<size_t>(old.size < size ? old.size : size));
    take_driver_block(original, nullptr);
    old.allocator->deallocate(original);
    return moved;
}

}  // namespace

void install_allocation_callbacks() {
    std::lock_guard<std::mutex> lock(gCallbacksMutex);
    gCallbacks = {};
    gCallbacks.pUserData = nullptr;
    gCallbacks.pfnAllocation = &allocate;
    gCallbacks.pfnReallocation = &reallocate;
    gCallbacks.pfnFree = &free_memory;
    gInstalled = true;
}

void remove_allocation_callbacks() {
    std::lock_guard<std::mutex> lock(gCallbacksMutex);
    gCallbacks = {};
    gInstalled = false;
    // With every device gone nothing can reach what the driver still holds:
    // some of its error paths drop objects without freeing them.
    uint64_t bytes = 0;
    if (const uint32_t kept = reclaim_driver_blocks(&bytes))
        QEL_LOG_WARNING("Vulkan API", "The driver kept %u blocks (%llu bytes) of host memory after its devices were gone; freed.",
                        kept, static_cast<unsigned long long>(bytes));
}

const VkAllocationCallbacks* allocation_callbacks() { return gInstalled ? &gCallbacks : nullptr; }

}  // namespace qel::vk_backend
