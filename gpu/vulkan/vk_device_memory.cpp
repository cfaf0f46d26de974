// Device memory: every vkAllocateMemory of the backend (buffers, images,
// acceleration-structure storage, video sessions) goes through here, so a
// test can count them and fail a chosen one as a device out of memory would.
#include <atomic>

#include "gpu/vulkan/vk_backend.h"

namespace qel::vk_backend {

namespace {

std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gFailAt{0};

}  // namespace

VkResult allocate_device_memory(VkDevice device, const VkMemoryAllocateInfo& info, VkDeviceMemory* memory) {
    const uint64_t index = gAllocations.fetch_add(1) + 1;
    if (index == gFailAt.load()) {
        *memory = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return vkAllocateMemory(device, &info, allocation_callbacks(), memory);
}

void fail_device_allocation(uint64_t nth) {
    gAllocations.store(0);
    gFailAt.store(nth);
}

uint64_t device_allocation_count() { return gAllocations.load(); }

}  // namespace qel::vk_backend
