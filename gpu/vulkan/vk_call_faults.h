#pragma once
// Test seam for Vulkan results: makes a chosen call of a chosen kind report a
// failure instead of being made, for the failures that no heap or device
// memory shortage reaches here (a submission, a fence wait, a flush of
// mapped memory, a window's surface, a host mapping). Counting is
// process-wide per kind; unarmed, a check is one relaxed load.
#include <vulkan/vulkan.h>

#include <cstdint>

namespace qel::vk_backend {

enum class EVkCall : uint32_t {
    QueueSubmit,
    WaitForFences,
    ResetFences,
    BeginCommandBuffer,
    EndCommandBuffer,
    AllocateCommandBuffers,
    CreateDescriptorPool,
    AllocateDescriptorSets,
    FlushMappedMemoryRanges,
    InvalidateMappedMemoryRanges,
    CreateWindowSurface,
    QueuePresent,
    // Answered as the software device answers a mapping it could not make:
    // success with MAP_FAILED (see map_device_memory).
    MapMemory,
    // The mapping that each allocation of host-visible memory makes to prove
    // the memory can be mapped; failed, it fails the allocation.
    MapMemoryAtAllocation,
    Count
};

// Restarts the count of `call`; its nth call from now answers `result`
// without being made (0 disarms that kind).
void fail_vulkan_call(EVkCall call, uint64_t nth, VkResult result = VK_ERROR_OUT_OF_HOST_MEMORY);
// Calls of `call` counted since it was last armed.
uint64_t vulkan_call_count(EVkCall call);
// Disarms every kind.
void reset_vulkan_call_faults();

// For the backend, before making `call`: VK_SUCCESS to make it, or the
// failure it must report instead.
VkResult injected_result(EVkCall call);

}  // namespace qel::vk_backend
