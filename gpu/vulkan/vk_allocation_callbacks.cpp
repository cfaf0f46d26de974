// Host memory the driver asks for: command-scope blocks come from the table's
// arena (they live only for one call), everything else from the table allocator.
#include <mutex>

#include "core/arena_allocator.h"
#include "core/heap_faults.h"
#include "gpu/graphics_api.h"
#include "gpu/vulkan/vk_backend.h"

namespace qel::vk_backend {

namespace {

std::mutex gCallbacksMutex;
VkAllocationCallbacks gCallbacks = {};
bool gInstalled = false;

Allocator* allocator_for_scope(VkSystemAllocationScope scope) {
    ArenaAllocator* arena = GraphicsAPI::get_arena_allocator();
    if (scope == VK_SYSTEM_ALLOCATION_SCOPE_COMMAND && arena) return arena;
    return GraphicsAPI::get_allocator();
}

// Which allocator a block came from: the arena when it lies in its buffer.
Allocator* owner_of(void* memory) {
    ArenaAllocator* arena = GraphicsAPI::get_arena_allocator();
    if (arena && arena->owns(memory)) return arena;
    return GraphicsAPI::get_allocator();
}

uint32_t fit_alignment(size_t alignment) { return alignment < 9 ? 8u : static_cast<uint32_t>(alignment); }

void* VKAPI_PTR allocate(void*, size_t size, size_t alignment, VkSystemAllocationScope scope) {
    const heap_faults::Exemption driverMemory;
    Allocator* allocator = allocator_for_scope(scope);
    if (!allocator) return nullptr;
    const uint64_t bytes = size == 0 ? 1 : size;
    void* p = allocator->allocate(bytes, fit_alignment(alignment));
    // A full arena must not fail the driver's call: fall back to the table allocator.
    if (!p && allocator != GraphicsAPI::get_allocator() && GraphicsAPI::get_allocator())
        p = GraphicsAPI::get_allocator()->allocate(bytes, fit_alignment(alignment));
    return p;
}

void VKAPI_PTR free_memory(void*, void* memory) {
    if (!memory) return;
    Allocator* allocator = owner_of(memory);
    if (allocator) allocator->deallocate(memory);
}

void* VKAPI_PTR reallocate(void* user, void* original, size_t size, size_t alignment, VkSystemAllocationScope scope) {
    if (!original) return allocate(user, size, alignment, scope);
    // A reallocation to size 0 is a free: handing back a 1-byte block would
    // leave the driver with memory it never frees.
    if (size == 0) {
        free_memory(user, original);
        return nullptr;
    }
    // Grow the block in the allocator that made it, whatever the scope says now.
    const heap_faults::Exemption driverMemory;
    Allocator* allocator = owner_of(original);
    if (!allocator) return nullptr;
    return allocator->reallocate(original, size, fit_alignment(alignment));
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
}

const VkAllocationCallbacks* allocation_callbacks() { return gInstalled ? &gCallbacks : nullptr; }

}  // namespace qel::vk_backend
