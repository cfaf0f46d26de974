// Device memory: every vkAllocateMemory of the backend (buffers, images,
// acceleration-structure storage, video sessions) goes through here, so a
// test can count them and fail a chosen one as a device out of memory would;
// every host mapping too, so a test can fail one as the software device does.
#include <sys/mman.h>

#include <atomic>

#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"

namespace qel::vk_backend {

namespace {

std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gFailAt{0};

}  // namespace

VkResult allocate_device_memory(VulkanDevice* device, const VkMemoryAllocateInfo& info, VkDeviceMemory* memory) {
    const uint64_t index = gAllocations.fetch_add(1) + 1;
    if (index == gFailAt.load()) {
        *memory = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const VkResult result = vkAllocateMemory(device->device, &info, allocation_callbacks(), memory);
    if (result != VK_SUCCESS) return result;
    // The software device maps its memory as it allocates it and reports
    // success even when that mapping failed; its copies into such memory then
    // write through MAP_FAILED. Memory the host can map must map now.
    VkPhysicalDeviceMemoryProperties types;
    vkGetPhysicalDeviceMemoryProperties(device->physicalDevice, &types);
    if (info.memoryTypeIndex < types.memoryTypeCount &&
        (types.memoryTypes[info.memoryTypeIndex].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
        const bool injected = injected_result(EVkCall::MapMemoryAtAllocation) != VK_SUCCESS;
        void* mapped = nullptr;
        const VkResult mapping = vkMapMemory(device->device, *memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        if (mapping == VK_SUCCESS) vkUnmapMemory(device->device, *memory);
        if (injected) mapped = MAP_FAILED;
        if (mapping != VK_SUCCESS || !mapped || mapped == MAP_FAILED) {
            vkFreeMemory(device->device, *memory, allocation_callbacks());
            *memory = VK_NULL_HANDLE;
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    }
    return VK_SUCCESS;
}

void fail_device_allocation(uint64_t nth) {
    gAllocations.store(0);
    gFailAt.store(nth);
}

uint64_t device_allocation_count() { return gAllocations.load(); }

void* map_device_memory(VkDevice device, VkDeviceMemory memory, uint64_t offset, uint64_t size) {
    const bool injected = injected_result(EVkCall::MapMemory) != VK_SUCCESS;
    void* mapped = nullptr;
    if (vkMapMemory(device, memory, offset, size, 0, &mapped) != VK_SUCCESS) return nullptr;
    if (injected) mapped = MAP_FAILED;
    // The software device maps its memory when it is allocated, and answers
    // success with that mapping's MAP_FAILED when it could not be made.
    if (!mapped || mapped == MAP_FAILED) {
        vkUnmapMemory(device, memory);
        return nullptr;
    }
    return mapped;
}

}  // namespace qel::vk_backend
