/*
 * Turns a sampler description into a Vulkan sampler owned by a record from the device's allocator,
 * and destroys it again. Creation refuses descriptions whose filter or address modes have no
 * Vulkan counterpart. The device's live-sampler count rises only once the Vulkan sampler exists,
 * and falls when destroy_sampler releases it.
 */
#include "core/log.h"
#include "gpu/sampler_desc.h"
#include "gpu/vulkan/vk_backend.h"

namespace qel::vk_backend {

Sampler* create_sampler(VulkanDevice* device, const SamplerDesc* desc) {
    if (!desc) return nullptr;
    const VkFilter filter = to_vk_filter(desc->filter);
    const VkSamplerAddressMode u = to_vk_address_mode(desc->addressU);
    const VkSamplerAddressMode v = to_vk_address_mode(desc->addressV);
    const VkSamplerAddressMode w = to_vk_address_mode(desc->addressW);
    // The conversions have reported a value outside its enumeration; such a
    // sampler would be invalid.
    if (filter == VK_FILTER_MAX_ENUM || u == VK_SAMPLER_ADDRESS_MODE_MAX_ENUM ||
        v == VK_SAMPLER_ADDRESS_MODE_MAX_ENUM || w == VK_SAMPLER_ADDRESS_MODE_MAX_ENUM)
        return nullptr;

    const bool anisotropic = desc->filter == ESamplerFilter::Anisotropic;
    VkSamplerCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = filter;
    info.minFilter = filter;
    // Only Point uses nearest mip selection; every other filter, Anisotropic included, blends
    // between mips.
    info.mipmapMode = desc->filter == ESamplerFilter::Point ? VK_SAMPLER_MIPMAP_MODE_NEAREST : VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.addressModeU = u;
    info.addressModeV = v;
    info.addressModeW = w;
    info.mipLodBias = 0.0f;
    info.anisotropyEnable = anisotropic ? VK_TRUE : VK_FALSE;
    // Anisotropic with maxAnisotropy 16 gives 16.0; a limit of 0 or 1, or any other filter, gives
    // 1.0.
    info.maxAnisotropy = anisotropic && desc->maxAnisotropy > 1 ? static_cast<float>(desc->maxAnisotropy) : 1.0f;
    info.compareEnable = VK_FALSE;
    info.compareOp = VK_COMPARE_OP_ALWAYS;
    info.minLod = static_cast<float>(desc->minLod);
    info.maxLod = static_cast<float>(desc->maxLod);
    // Border colours of the description need an extension the device does not enable.
    info.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
    info.unnormalizedCoordinates = VK_FALSE;

    Sampler* sampler = device->allocator->make_new<Sampler>();
    if (!sampler) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for a sampler record.");
        return nullptr;
    }
    // Stored so that destroy_sampler frees the record through the allocator that made it.
    sampler->allocator = device->allocator;
    sampler->device = device;
    const VkResult result = vkCreateSampler(device->device, &info, allocation_callbacks(), &sampler->sampler);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create a sampler (VkResult %d).", result);
        // The record is freed before the count is touched, so a failed creation leaves the
        // live-sampler count unchanged.
        sampler->allocator->make_delete(sampler);
        return nullptr;
    }
    device->liveSamplers.fetch_add(1);
    return sampler;
}

void destroy_sampler(Sampler* sampler) {
    if (!sampler) return;
    VulkanDevice* device = sampler->device;
    // The Vulkan handle is destroyed before the record holding it is freed.
    vkDestroySampler(device->device, sampler->sampler, allocation_callbacks());
    device->liveSamplers.fetch_sub(1);
    sampler->allocator->make_delete(sampler);
}

}  // namespace qel::vk_backend
