// Textures and render textures: one image with its memory, a full view and
// one view per mip.
#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_video.h"

namespace qel::vk_backend {

namespace {

// Fills a fresh record with the description only: no Vulkan object exists yet, and every handle
// starts null, so release_texture can free a half-built texture. The layout starts undefined, as
// the image will be created. Without `clear_value` the record keeps its default clear value.
Texture* new_texture(VulkanDevice* device, ETextureDimension dimension, uint32_t width, uint32_t height,
                     uint32_t depth_or_layers, uint32_t mips, VkFormat format, const float4* clear_value) {
    Texture* texture = device->allocator->make_new<Texture>();
    if (!texture) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the record of a %u x %u texture.", width, height);
        return nullptr;
    }
    texture->allocator = device->allocator;
    texture->device = device;
    texture->layout = VK_IMAGE_LAYOUT_UNDEFINED;
    texture->width = width;
    texture->height = height;
    texture->depthOrLayers = depth_or_layers;
    texture->mips = mips;
    texture->format = format;
    texture->dimension = dimension;
    if (clear_value) texture->clearValue = *clear_value;
    return texture;
}

// Array dimensions put their count in arrayLayers and keep a depth of 1, while other dimensions
// put it in the extent's depth. A 2D array of 256 x 256 with 6 layers gives extent {256, 256, 1}
// and 6 layers. A 64 x 64 x 32 volume gives extent {64, 64, 32} and 1 layer. Cube dimensions also
// get the cube-compatible flag.
VkImageCreateInfo image_info(const Texture* texture, VkImageUsageFlags usage, VkSampleCountFlagBits samples) {
    const bool array = is_array_dimension(texture->dimension);
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.flags = is_cube_dimension(texture->dimension) ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    info.imageType = to_vk_image_type(texture->dimension);
    info.format = texture->format;
    info.extent = {texture->width, texture->height, array ? 1u : texture->depthOrLayers};
    info.mipLevels = texture->mips;
    info.arrayLayers = array ? texture->depthOrLayers : 1u;
    info.samples = samples;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

// Refuses what the device cannot make (format, size, mips, layers, samples),
// so no invalid image reaches the driver.
bool check_image(VulkanDevice* device, ETextureDimension dimension, uint32_t width, uint32_t height,
                 uint32_t depth_or_layers, uint32_t mips, const VkImageCreateInfo& info, const char* name) {
    const char* label = name ? name : "";
    // The mip limit here also keeps every later index into `mipViews` in range, because make_views
    // loops over `mips`.
    if (dimension >= ETextureDimension::None || width == 0 || height == 0 || depth_or_layers == 0 || mips == 0 ||
        mips > kMaxTextureMips || info.samples == VK_SAMPLE_COUNT_FLAG_BITS_MAX_ENUM) {
        QEL_ASSERT_MSG("Vulkan API: Invalid texture description for \"%s\" (%ux%ux%u, %u mips).", label, width,
                       height, depth_or_layers, mips);
        return false;
    }
    // The layer count must be a whole number of cubes. 12 layers is two cubes; 8 is refused.
    if (is_cube_dimension(dimension) && (width != height || depth_or_layers % 6 != 0)) {
        QEL_ASSERT_MSG("Vulkan API: A cube texture \"%s\" needs square faces and six layers per cube.", label);
        return false;
    }
    // The format query does not cover these multisampling rules.
    if (info.samples != VK_SAMPLE_COUNT_1_BIT &&
        (info.imageType != VK_IMAGE_TYPE_2D || (info.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) || info.mipLevels != 1)) {
        QEL_ASSERT_MSG("Vulkan API: A multisampled texture \"%s\" must be a 2D texture of one mip.", label);
        return false;
    }
    VkImageFormatProperties props;
    const VkResult result = vkGetPhysicalDeviceImageFormatProperties(
        device->physicalDevice, info.format, info.imageType, info.tiling, info.usage, info.flags, &props);
    // The extent, mip and layer limits are the device's for this exact format, type, tiling, usage
    // and flags. `sampleCounts` is a mask, so the single requested sample bit must be one of its
    // set bits.
    if (result != VK_SUCCESS || info.extent.width > props.maxExtent.width ||
        info.extent.height > props.maxExtent.height || info.extent.depth > props.maxExtent.depth ||
        info.mipLevels > props.maxMipLevels || info.arrayLayers > props.maxArrayLayers ||
        !(props.sampleCounts & info.samples)) {
        QEL_ASSERT_MSG("Vulkan API: The device cannot make the texture \"%s\" (format %d).", label,
                       static_cast<int>(info.format));
        return false;
    }
    return true;
}

// Creates the image, then gives it its own device-local allocation bound at offset 0. On a failure
// the handles already made stay in the record, so the caller's abandon frees them.
bool make_image(Texture* texture, const VkImageCreateInfo& info) {
    VulkanDevice* device = texture->device;
    if (vkCreateImage(device->device, &info, allocation_callbacks(), &texture->image) != VK_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create image!");
        // The handle is reset so the release does not destroy an image that was never made.
        texture->image = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device->device, texture->image, &requirements);
    VkMemoryAllocateInfo alloc = {};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = requirements.size;
    alloc.memoryTypeIndex =
        find_memory_type(device->physicalDevice, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (allocate_device_memory(device, alloc, &texture->memory) != VK_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failed to allocate image memory!");
        texture->memory = VK_NULL_HANDLE;
        return false;
    }
    if (vkBindImageMemory(device->device, texture->image, texture->memory, 0) != VK_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failed to bind image memory!");
        return false;
    }
    // The size is recorded only once binding succeeded. It is what the live-byte counters add and
    // later subtract.
    texture->memorySize = requirements.size;
    return true;
}

// Null, logged, when the driver could not make the view.
VkImageView make_view(Texture* texture, VkImageViewType type, VkImageAspectFlags aspect, uint32_t base_mip,
                      uint32_t mip_count, uint32_t layer_count) {
    // Views keep the texture's format and an identity swizzle, and always start at layer 0.
    VkImageViewCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = texture->image;
    info.viewType = type;
    info.format = texture->format;
    info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY};
    info.subresourceRange = {aspect, base_mip, mip_count, 0, layer_count};
    VkImageView view = VK_NULL_HANDLE;
    const VkResult result = vkCreateImageView(texture->device->device, &info, allocation_callbacks(), &view);
    if (result != VK_SUCCESS) {
        // The range printed is inclusive. A single mip view at mip 3 reads "mips 3 to 3".
        QEL_LOG_ERROR("Vulkan API", "Failed to create a view of mips %u to %u of a %u x %u texture (VkResult %d).",
                      base_mip, base_mip + mip_count - 1, texture->width, texture->height, result);
        return VK_NULL_HANDLE;
    }
    return view;
}

// The full view and, unless `full_only`, one view per mip; false, logged,
// when one could not be made: binds and targets would hand the driver a null view.
bool make_views(Texture* texture, VkImageViewType type, VkImageAspectFlags aspect, uint32_t full_layers,
                uint32_t mip_layers, bool full_only) {
    // The full view spans every mip from 0 and `full_layers` layers from layer 0. Each mip view
    // spans one mip and `mip_layers` layers.
    texture->view = make_view(texture, type, aspect, 0, texture->mips, full_layers);
    if (!texture->view) return false;
    for (uint32_t i = 0; i < texture->mips && !full_only; ++i) {
        texture->mipViews[i] = make_view(texture, type, aspect, i, 1, mip_layers);
        // Views made before a failure stay in the record, for the caller's abandon to destroy.
        if (!texture->mipViews[i]) return false;
    }
    return true;
}

void set_image_name(VulkanDevice* device, VkImage image, const char* name) {
    // Unnamed textures and missing images are skipped.
    if (!name || !name[0] || !image) return;
    VkDebugUtilsObjectNameInfoEXT info = {};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
    info.objectType = VK_OBJECT_TYPE_IMAGE;
    info.objectHandle = reinterpret_cast<uint64_t>(image);
    info.pObjectName = name;
    // The name is only set when the debug-utils entry point was loaded.
    if (device->debug.vkSetDebugUtilsObjectNameEXT) device->debug.vkSetDebugUtilsObjectNameEXT(device->device, &info);
}

// Every view slot is checked rather than only `mips` of them: unused slots are null from the
// record's defaults. Views go before the image they refer to, and the record itself is freed last.
void release_texture(Texture* texture) {
    VkDevice device = texture->device->device;
    for (uint32_t i = 0; i < kMaxTextureMips; ++i)
        if (texture->mipViews[i]) vkDestroyImageView(device, texture->mipViews[i], allocation_callbacks());
    if (texture->view) vkDestroyImageView(device, texture->view, allocation_callbacks());
    if (texture->memory) vkFreeMemory(device, texture->memory, allocation_callbacks());
    if (texture->image) vkDestroyImage(device, texture->image, allocation_callbacks());
    texture->allocator->make_delete(texture);
}

// A texture whose image could not be made is given back whole, uncounted.
Texture* abandon(Texture* texture) {
    release_texture(texture);
    return nullptr;
}

}  // namespace

Texture* create_texture(VulkanDevice* device, ETextureDimension dimension, uint32_t width, uint32_t height,
                        uint32_t depth_or_layers, uint32_t mips, ETextureFlags flags, ETextureFormat format,
                        const float4* clear_value, const char* name) {
    const VkFormat vkFormat = to_vk_format(format);
    Texture* texture = new_texture(device, dimension, width, height, depth_or_layers, mips, vkFormat, clear_value);
    if (!texture) return nullptr;

    // Every texture can be copied to and from.
    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const bool uav = (static_cast<uint8_t>(flags) & static_cast<uint8_t>(ETextureFlags::UAV)) != 0;
    const bool video = is_multiplanar(vkFormat);
    const bool videoDevice = uses_vulkan_video(device);
    if (video) {
        // Any set flag raises this assertion, not only UAV. Creation goes on, and a multiplanar
        // image never gets storage usage.
        if (static_cast<uint8_t>(flags) != 0) QEL_ASSERT_MSG("VulkanAPI: Video texture do not support the UAV flag.");
        // Encode usages exist only on a device with the video group (not under x264).
        if (videoDevice) usage |= VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR | VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR;
    } else {
        usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
        if (uav) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    }
    VkImageCreateInfo info = image_info(texture, usage, VK_SAMPLE_COUNT_1_BIT);
    // The chained profile list lives in the device, so it outlives this call. It ties the image to
    // the device's video encode profile.
    if (video && videoDevice) info.pNext = &device->video.profileList;
    if (!check_image(device, dimension, width, height, depth_or_layers, mips, info, name)) return abandon(texture);
    if (!make_image(texture, info)) return abandon(texture);

    // A video texture on a device without the video group is only ever copied:
    // an image of transfer usage alone cannot have views.
    if (!video || videoDevice) {
        const VkImageViewType viewType = to_vk_view_type(dimension);
        // The full view and each mip view get the same layer count.
        const uint32_t layers = texture_view_layer_count(texture);
        if (!make_views(texture, viewType, VK_IMAGE_ASPECT_COLOR_BIT, layers, layers, false)) return abandon(texture);
    }

    // Counting happens only after every step succeeded. It is matched by the decrements in
    // destroy_texture.
    device->liveTextures.fetch_add(1);
    set_image_name(device, texture->image, name);
    device->liveTextureBytes.fetch_add(texture->memorySize);
    return texture;
}

RenderTexture* create_render_texture(VulkanDevice* device, ETextureDimension dimension, uint32_t width,
                                     uint32_t height, uint32_t layers, uint32_t mips, ESampleCount samples,
                                     ETextureFlags flags, ETextureFormat format, const float4* clear_value,
                                     const char* name) {
    const VkFormat vkFormat = to_vk_format(format);
    const bool depth = is_depth_format(vkFormat);
    // A depth format with 5 mips requested is made with 1.
    if (depth && mips > 1) {
        QEL_LOG_WARNING("Vulkan API", "A render texture creation was requested with %u mips. The mip count is forced to 1.",
                        mips);
        mips = 1;
    }
    Texture* texture = new_texture(device, dimension, width, height, layers, mips, vkFormat, clear_value);
    if (!texture) return nullptr;
    // Marks the record as a render texture and keeps its sample count.
    texture->renderTexture = true;
    texture->samples = samples;

    // Render textures can always be sampled and copied. Storage usage is only given to colour
    // formats with the UAV flag.
    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                              VK_IMAGE_USAGE_SAMPLED_BIT;
    if (depth) {
        usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    } else {
        usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        if (static_cast<uint8_t>(flags) & static_cast<uint8_t>(ETextureFlags::UAV)) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    }
    // A multisampled request is held to check_image's rule of a 2D image with one mip.
    const VkImageCreateInfo info = image_info(texture, usage, to_vk_sample_count(samples));
    if (!check_image(device, dimension, width, height, layers, mips, info, name)) return abandon(texture);
    if (!make_image(texture, info)) return abandon(texture);

    VkImageAspectFlags aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    // A format with stencil gets both the depth and the stencil aspect in its views.
    if (has_stencil(vkFormat)) aspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
    // The full view shows layer 0 only; a cube view cannot, so cubes get a 2D one.
    VkImageViewType viewType = to_vk_view_type(dimension);
    if (is_cube_dimension(dimension)) viewType = VK_IMAGE_VIEW_TYPE_2D;
    // A depth texture, which always has one mip here, gets only the full view. A colour texture
    // gets a one-layer view for each mip as well.
    if (!make_views(texture, viewType, aspect, 1, 1, depth)) return abandon(texture);

    device->liveTextures.fetch_add(1);
    set_image_name(device, texture->image, name);
    device->liveTextureBytes.fetch_add(texture->memorySize);
    return texture;
}

void destroy_texture(Texture* texture) {
    if (!texture) return;
    // A recording that keeps its state must not reach it afterwards.
    forget_saved_state(texture);
    VulkanDevice* device = texture->device;
    // The size is read first because release_texture deletes the record.
    const uint64_t bytes = texture->memorySize;
    release_texture(texture);
    device->liveTextures.fetch_sub(1);
    device->liveTextureBytes.fetch_sub(bytes);
}

// A render texture goes through the same release and counter updates as a plain texture.
void destroy_render_texture(RenderTexture* texture) { destroy_texture(texture); }

void get_texture_size(Texture* texture, uint32_t* width, uint32_t* height, uint32_t* depth_or_layers) {
    // Each null output pointer is skipped, so a caller asks only for what it needs.
    if (width) *width = texture->width;
    if (height) *height = texture->height;
    if (depth_or_layers) *depth_or_layers = texture->depthOrLayers;
}

void get_render_texture_size(RenderTexture* texture, uint32_t* width, uint32_t* height, uint32_t* depth_or_layers) {
    get_texture_size(texture, width, height, depth_or_layers);
}

}  // namespace qel::vk_backend
