// GPU buffers of four memory kinds, host mapping, fd export for CUDA, and
// constant buffers with their staging storage.
#include <cstring>

#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_video.h"

namespace qel::vk_backend {

namespace {

// True when any bit of `bit` is set in flags, so a mask with several bits matches on any one of
// them.
bool has_flag(EGraphicsBufferFlags flags, EGraphicsBufferFlags bit) { return any(flags & bit); }

// Chooses the memory properties passed to find_memory_type. GPU and acceleration-structure buffers
// ask for device-local memory. Upload and Readback ask for host-visible, coherent memory, so the
// host can map them. Any other type asks for nothing, and the first allowed memory type wins.
VkMemoryPropertyFlags memory_properties(EGraphicsBufferType type) {
    switch (type) {
        case EGraphicsBufferType::GPU:
        case EGraphicsBufferType::AccelerationStructure: return VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        case EGraphicsBufferType::Upload:
        case EGraphicsBufferType::Readback:
            return VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        default: return 0;
    }
}

// Every type can be bound as a storage buffer. Upload is only a copy source, Readback only a copy
// destination, and acceleration-structure buffers also get backing-storage usage. Flags add more
// usages in create_graphics_buffer.
VkBufferUsageFlags base_usage(EGraphicsBufferType type) {
    constexpr VkBufferUsageFlags kSrc = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    constexpr VkBufferUsageFlags kDst = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    switch (type) {
        case EGraphicsBufferType::Upload: return kSrc | kStorage;
        case EGraphicsBufferType::Readback: return kDst | kStorage;
        case EGraphicsBufferType::AccelerationStructure:
            return kSrc | kDst | kStorage | VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR;
        default: return kSrc | kDst | kStorage;
    }
}

// Maps [offset, offset + size) of the buffer's memory; null (and logged) on failure.
void* map_range(GraphicsBuffer* buffer, uint64_t offset, uint64_t size) {
    // A null buffer, or one without memory, gets no map call and counts as a failure. A non-null
    // result must be paired with vkUnmapMemory on buffer->memory.
    void* mapped = buffer && buffer->memory ? map_device_memory(buffer->device->device, buffer->memory, offset, size)
                                            : nullptr;
    if (!mapped) QEL_ASSERT_MSG("Vulkan API: Failed to map memory.");
    return mapped;
}

// Reads the flags of the memory type actually chosen. These can hold more bits than were
// requested, or fewer after find_memory_type's fallback. An out-of-range index, such as the
// 0xFFFFFFFF failure value, yields 0.
VkMemoryPropertyFlags memory_type_flags(VkPhysicalDevice physical_device, uint32_t index) {
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
    return index < memory.memoryTypeCount ? memory.memoryTypes[index].propertyFlags : 0;
}

// The whole of the buffer's memory, which map_buffer maps from offset 0.
VkMappedMemoryRange mapped_range(const GraphicsBuffer* buffer) {
    VkMappedMemoryRange range = {};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = buffer->memory;
    range.offset = 0;
    // With offset 0, VK_WHOLE_SIZE runs to the end of the allocation, so it also covers any
    // allocationSize bytes past buffer->size.
    range.size = VK_WHOLE_SIZE;
    return range;
}

// The atomic counters track live buffers and their requested bytes (buffer->size, not
// allocationSize). Each count_buffer is matched by uncount_buffer with the same size in
// destroy_graphics_buffer.
void count_buffer(VulkanDevice* device, uint64_t size) {
    device->liveBuffers.fetch_add(1);
    device->liveBufferBytes.fetch_add(size);
}

void uncount_buffer(VulkanDevice* device, uint64_t size) {
    device->liveBuffers.fetch_sub(1);
    device->liveBufferBytes.fetch_sub(size);
}

}  // namespace

// The first pass returns the lowest-index type that type_bits allows and that has every requested
// property. Example: type_bits 0b0110 permits only types 1 and 2; if only type 2 is device-local,
// a device-local request returns 2.
uint32_t find_memory_type(VkPhysicalDevice physical_device, uint32_t type_bits, VkMemoryPropertyFlags properties) {
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
        if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & properties) == properties) return i;
    // A request the device cannot honour still gets memory of the first allowed type.
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
        if (type_bits & (1u << i)) return i;
    // Reached only when type_bits names none of the device's memory types.
    QEL_ASSERT_MSG("Vulkan API: Failed to find suitable memory type.");
    return 0xFFFFFFFFu;
}

// Returns 0 with an assert for a null buffer or null handle, and for a buffer without ASInput or
// ShaderBindingTable. Only those two flags give the buffer the device-address usage and the
// allocation flag in create_graphics_buffer.
uint64_t get_buffer_device_address(GraphicsBuffer* buffer) {
    VkBufferDeviceAddressInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    info.buffer = buffer ? buffer->buffer : VK_NULL_HANDLE;
    // Only buffers made with one of these flags have an address at all.
    const bool addressable =
        buffer && any(buffer->flags & (EGraphicsBufferFlags::ASInput | EGraphicsBufferFlags::ShaderBindingTable));
    const uint64_t address =
        addressable && buffer->buffer ? vkGetBufferDeviceAddress(buffer->device->device, &info) : 0;
    if (address == 0) QEL_ASSERT_MSG("Vulkan API: Buffer address was null.");
    return address;
}

void set_object_name(VulkanDevice*, uint64_t, VkObjectType, const char*) {}

GraphicsBuffer* create_graphics_buffer(VulkanDevice* device, uint64_t size, uint32_t stride, EGraphicsBufferType type,
                                       EGraphicsBufferFlags flags, const char* name) {
    // The padding is added before every check. It becomes part of the stored size, of the
    // device-limit test and of the live byte count. A zero-size request with this flag passes the
    // zero check when the alignment is non-zero.
    if (has_flag(flags, EGraphicsBufferFlags::ShaderBindingTable)) size += device->rt.shaderGroupBaseAlignment;
    if (size == 0) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create a buffer.");
        return nullptr;
    }
    // Past the device's largest buffer the request is invalid, not just unlucky.
    const uint64_t largest = device->limits.maxBufferBytes;
    // A zero limit is treated as no known limit, and the check is skipped. Example: with a 1 GiB
    // limit, a 2 GiB request is refused before any Vulkan object exists.
    if (largest != 0 && size > largest) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create a buffer (%llu bytes; the device makes at most %llu).",
                       static_cast<unsigned long long>(size), static_cast<unsigned long long>(largest));
        return nullptr;
    }
    // The record comes from the device's allocator and goes back to it through buffer->allocator
    // on every path.
    GraphicsBuffer* buffer = device->allocator->make_new<GraphicsBuffer>();
    if (!buffer) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the record of a buffer of %llu bytes.",
                      static_cast<unsigned long long>(size));
        return nullptr;
    }
    buffer->allocator = device->allocator;
    buffer->device = device;
    buffer->size = size;
    buffer->stride = stride;
    buffer->type = type;
    buffer->flags = flags;

    VkBufferUsageFlags usage = base_usage(type);
    if (has_flag(flags, EGraphicsBufferFlags::Vertex)) usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (has_flag(flags, EGraphicsBufferFlags::Indirect)) usage |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    if (has_flag(flags, EGraphicsBufferFlags::Index)) usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    // Addressable buffers need SHADER_DEVICE_ADDRESS usage here and the DEVICE_ADDRESS allocate
    // flag below. get_buffer_device_address relies on both.
    if (has_flag(flags, EGraphicsBufferFlags::ASInput))
        usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                 VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;
    if (has_flag(flags, EGraphicsBufferFlags::ShaderBindingTable))
        usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_SHADER_BINDING_TABLE_BIT_KHR;
    // Under x264 the bitstream buffer is written by a copy, which the base usage allows.
    const bool video = has_flag(flags, EGraphicsBufferFlags::VideoEncode) && uses_vulkan_video(device);
    if (video) usage |= VK_BUFFER_USAGE_VIDEO_ENCODE_DST_BIT_KHR;

    const bool external = has_flag(flags, EGraphicsBufferFlags::External);
    if (external && has_flag(flags, EGraphicsBufferFlags::VideoEncode)) QEL_ASSERT_MSG("Vulkan API: Exclusive graphics buffer flags specified.");

    VkExternalMemoryBufferCreateInfo externalInfo = {};
    externalInfo.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    externalInfo.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The video profile list is chained only when Vulkan video encoding is in use. External
    // buffers instead declare the opaque-fd handle type, which matches the export info given at
    // allocation.
    if (video) info.pNext = &device->video.profileList;
    else if (external) info.pNext = &externalInfo;
    // A buffer without its memory is no buffer: nothing may copy into it or
    // bind it, so a failed step hands out nothing.
    const char* failure = nullptr;
    // Each failed handle is reset to VK_NULL_HANDLE. The shared cleanup below can then pass it to
    // vkFreeMemory or vkDestroyBuffer, both of which ignore a null handle.
    if (vkCreateBuffer(device->device, &info, allocation_callbacks(), &buffer->buffer) != VK_SUCCESS) {
        buffer->buffer = VK_NULL_HANDLE;
        failure = "Failed to create a buffer";
    } else {
        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(device->device, buffer->buffer, &requirements);
        // The driver's requirement can exceed the requested size; get_buffer_allocation_size
        // reports it.
        buffer->allocationSize = requirements.size;

        VkMemoryAllocateFlagsInfo flagsInfo = {};
        flagsInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
        flagsInfo.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        const bool addressable =
            has_flag(flags, EGraphicsBufferFlags::ASInput) || has_flag(flags, EGraphicsBufferFlags::ShaderBindingTable);
        // The dedicated info is reached only through exportInfo, so only external buffers get a
        // dedicated allocation. It carries the device-address flag onward when the buffer is
        // addressable, so that flag survives on the external path.
        VkMemoryDedicatedAllocateInfo dedicated = {};
        dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
        dedicated.buffer = buffer->buffer;
        dedicated.pNext = addressable ? &flagsInfo : nullptr;
        VkExportMemoryAllocateInfo exportInfo = {};
        exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
        exportInfo.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        exportInfo.pNext = &dedicated;

        VkMemoryAllocateInfo alloc = {};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = requirements.size;
        alloc.memoryTypeIndex = find_memory_type(device->physicalDevice, requirements.memoryTypeBits,
                                                 memory_properties(type));
        // One chain head is chosen. External buffers get export, then dedicated, then flags when
        // addressable. Other addressable buffers get flags alone. Everything else gets no chain.
        if (external) alloc.pNext = &exportInfo;
        else if (addressable) alloc.pNext = &flagsInfo;
        if (allocate_device_memory(device, alloc, &buffer->memory) != VK_SUCCESS) {
            buffer->memory = VK_NULL_HANDLE;
            failure = "Failed to allocate buffer memory";
        } else if (vkBindBufferMemory(device->device, buffer->buffer, buffer->memory, 0) != VK_SUCCESS) {
            failure = "Failed to bind buffer memory";
        } else {
            // memoryProperties is set only on success; sync_mapping later tests it for
            // HOST_VISIBLE.
            buffer->memoryProperties = memory_type_flags(device->physicalDevice, alloc.memoryTypeIndex);
        }
    }
    // Cleanup frees memory, then the buffer, then the record. The live counters are untouched
    // because count_buffer has not yet run.
    if (failure) {
        QEL_ASSERT_MSG("Vulkan API: %s (%llu bytes).", failure, static_cast<unsigned long long>(size));
        vkFreeMemory(device->device, buffer->memory, allocation_callbacks());
        vkDestroyBuffer(device->device, buffer->buffer, allocation_callbacks());
        buffer->allocator->make_delete(buffer);
        return nullptr;
    }

    // Counted only after every step has succeeded, so a failed creation leaves the counters
    // unchanged.
    count_buffer(device, buffer->size);
    set_object_name(device, reinterpret_cast<uint64_t>(buffer->buffer), VK_OBJECT_TYPE_BUFFER, name);
    return buffer;
}

// A null buffer is ignored. forget_saved_state runs while the record and its handles still exist.
// The stored size matches what create_graphics_buffer or create_constant_storage counted.
void destroy_graphics_buffer(GraphicsBuffer* buffer) {
    if (!buffer) return;
    // A recording that keeps its state must not reach it afterwards.
    forget_saved_state(buffer);
    VulkanDevice* device = buffer->device;
    vkFreeMemory(device->device, buffer->memory, allocation_callbacks());
    vkDestroyBuffer(device->device, buffer->buffer, allocation_callbacks());
    uncount_buffer(device, buffer->size);
    buffer->allocator->make_delete(buffer);
}

bool set_buffer_data(GraphicsBuffer* buffer, const void* data, uint64_t size, uint64_t offset) {
    if (!buffer) {
        QEL_ASSERT_MSG("Vulkan API: Buffer write to no buffer.");
        return false;
    }
    // A write past the end would run over the allocation.
    if (offset > buffer->size || size > buffer->size - offset) {
        // The test is written as size > buffer->size - offset so no sum can wrap. With size 100,
        // offset 90 and write 20, 20 > 10 rejects it. A huge offset fails the first test before
        // the subtraction.
        QEL_ASSERT_MSG("Vulkan API: Buffer write of %llu bytes at offset %llu exceeds the buffer size %llu.",
                       static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset),
                       static_cast<unsigned long long>(buffer->size));
        return false;
    }
    // An empty write succeeds even with null data and maps nothing. A non-empty write with null
    // data fails without an assert.
    if (size == 0) return true;
    if (!data) return false;
    // Only the written range is mapped, then unmapped at once. A map_buffer mapping of the same
    // memory must not be open, because Vulkan allows one mapping per memory object.
    void* mapped = map_range(buffer, offset, size);
    if (!mapped) return false;
    std::memcpy(mapped, data, size);
    vkUnmapMemory(buffer->device->device, buffer->memory);
    return true;
}

// Maps buffer->size bytes from offset 0. The mapping stays open until unmap_buffer.
void* map_buffer(GraphicsBuffer* buffer) { return map_range(buffer, 0, buffer ? buffer->size : 0); }

void unmap_buffer(GraphicsBuffer* buffer) {
    if (buffer && buffer->memory) vkUnmapMemory(buffer->device->device, buffer->memory);
}

// Only External buffers were allocated with export info, so others are refused. On success Vulkan
// creates a new fd that the caller then owns. Both failure paths return -1.
int export_buffer_memory_handle(GraphicsBuffer* buffer) {
    if (!buffer || !any(buffer->flags & EGraphicsBufferFlags::External) || !buffer->memory) {
        QEL_ASSERT_MSG("Vulkan API: Only an External buffer can export its memory.");
        return -1;
    }
    VkMemoryGetFdInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
    info.memory = buffer->memory;
    info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    int fd = -1;
    const VkResult result = buffer->device->vkGetMemoryFdKHR(buffer->device->device, &info, &fd);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to export the memory of a buffer (VkResult %d).", result);
        return -1;
    }
    return fd;
}

uint64_t get_buffer_allocation_size(GraphicsBuffer* buffer) { return buffer ? buffer->allocationSize : 0; }

EMemoryProperty get_buffer_memory_properties(GraphicsBuffer* buffer) {
    // Any other bit, such as host-cached, is dropped before the cast. A null buffer reports None.
    constexpr VkMemoryPropertyFlags kKnown =
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    return buffer ? static_cast<EMemoryProperty>(buffer->memoryProperties & kKnown) : EMemoryProperty::None;
}

namespace {

// Flushes (host to device) or invalidates (device to host) the buffer's whole
// mapping; false, logged, when that did not happen.
bool sync_mapping(GraphicsBuffer* buffer, bool flush) {
    const char* verb = flush ? "flush" : "invalidate";
    // Tests the flags of the memory type actually chosen, so an Upload buffer that fell back to
    // non-host-visible memory is refused.
    if (!buffer || !buffer->memory || !(buffer->memoryProperties & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
        QEL_LOG_ERROR("Vulkan API", "Cannot %s a buffer that has no host mapping.", verb);
        return false;
    }
    const VkMappedMemoryRange range = mapped_range(buffer);
    // injected_result for this call runs first. The real Vulkan call is made only when it returns
    // VK_SUCCESS; any other value is handled as if Vulkan had returned it.
    VkResult result = injected_result(flush ? EVkCall::FlushMappedMemoryRanges : EVkCall::InvalidateMappedMemoryRanges);
    if (result == VK_SUCCESS)
        result = flush ? vkFlushMappedMemoryRanges(buffer->device->device, 1, &range)
                       : vkInvalidateMappedMemoryRanges(buffer->device->device, 1, &range);
    if (result != VK_SUCCESS) {
        const char* lost = flush ? "the host's writes may not reach the device"
                                 : "the device's writes may not reach the host";
        QEL_LOG_ERROR("Vulkan API", "Failed to %s the mapped memory of a buffer (VkResult %d): %s.", verb, result,
                      lost);
        return false;
    }
    return true;
}

}  // namespace

// Makes host writes made through map_buffer available to the device.
bool flush_buffer(GraphicsBuffer* buffer) { return sync_mapping(buffer, true); }

// Makes device writes visible to host reads through map_buffer.
bool invalidate_buffer(GraphicsBuffer* buffer) { return sync_mapping(buffer, false); }

// ---- constant buffers ----

GraphicsBuffer* create_constant_storage(VulkanDevice* device, uint32_t size, bool host_visible) {
    // The record has no flags, so it gets no device address, export or video usage. Size and
    // stride both equal the already-rounded byte count. Host-visible storage is typed Upload and
    // used as a copy source; the other is typed GPU and used as a copy destination.
    GraphicsBuffer* storage = device->allocator->make_new<GraphicsBuffer>();
    if (!storage) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the record of a constant buffer of %u bytes.", size);
        return nullptr;
    }
    storage->allocator = device->allocator;
    storage->device = device;
    storage->size = size;
    storage->stride = size;
    storage->type = host_visible ? EGraphicsBufferType::Upload : EGraphicsBufferType::GPU;

    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                 (host_visible ? VK_BUFFER_USAGE_TRANSFER_SRC_BIT : VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    const char* failure = nullptr;
    if (vkCreateBuffer(device->device, &info, allocation_callbacks(), &storage->buffer) != VK_SUCCESS) {
        storage->buffer = VK_NULL_HANDLE;
        failure = "Failed to create a buffer";
    } else {
        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(device->device, storage->buffer, &requirements);
        VkMemoryAllocateInfo alloc = {};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = requirements.size;
        alloc.memoryTypeIndex = find_memory_type(
            device->physicalDevice, requirements.memoryTypeBits,
            host_visible ? (VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
                         : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        if (allocate_device_memory(device, alloc, &storage->memory) != VK_SUCCESS) {
            storage->memory = VK_NULL_HANDLE;
            failure = "Failed to allocate buffer memory";
        } else if (vkBindBufferMemory(device->device, storage->buffer, storage->memory, 0) != VK_SUCCESS) {
            failure = "Failed to bind buffer memory";
        } else {
            storage->memoryProperties = memory_type_flags(device->physicalDevice, alloc.memoryTypeIndex);
        }
    }
    // As with any buffer: storage without its memory is handed out as none.
    if (failure) {
        QEL_ASSERT_MSG("Vulkan API: %s (%u bytes of constants).", failure, size);
        vkFreeMemory(device->device, storage->memory, allocation_callbacks());
        vkDestroyBuffer(device->device, storage->buffer, allocation_callbacks());
        storage->allocator->make_delete(storage);
        return nullptr;
    }
    // Counted like any buffer, which lets destroy_constant_storage reuse destroy_graphics_buffer
    // and its uncount.
    count_buffer(device, size);
    return storage;
}

void destroy_constant_storage(GraphicsBuffer* storage) { destroy_graphics_buffer(storage); }

ConstantBuffer* create_constant_buffer(VulkanDevice* device, uint32_t size, EConstantBufferType type) {
    if (size == 0) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create a buffer.");
        return nullptr;
    }
    ConstantBuffer* cbuffer = device->allocator->make_new<ConstantBuffer>(device->allocator);
    if (!cbuffer) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for a constant buffer of %u bytes.", size);
        return nullptr;
    }
    cbuffer->device = device;
    cbuffer->size = size;
    cbuffer->type = type;
    // Storage sizes round up to a multiple of 16: 20 gives 35 & ~15 = 32, and 16 gives 16.
    // cbuffer->size keeps the unrounded 20, which bounds writes and copies.
    const uint32_t rounded = (size + 15u) & ~15u;
    // Only the HostVisible type gets host-visible main storage. Staged and other types get
    // device-local storage.
    cbuffer->gpu = create_constant_storage(device, rounded, type == EConstantBufferType::HostVisible);
    bool whole = cbuffer->gpu != nullptr;
    // Staged buffers start with a ring of three host-visible storages. A failed reserve leaves the
    // buffer incomplete before any storage is made.
    if (type == EConstantBufferType::Staged) {
        constexpr uint32_t kStagingCount = 3;
        whole = whole && cbuffer->staging.reserve(kStagingCount);
        for (uint32_t i = 0; i < kStagingCount && whole; ++i) {
            GraphicsBuffer* staging = create_constant_storage(device, rounded, true);
            whole = staging != nullptr && cbuffer->staging.push_back(staging);
            // A storage that was made but not pushed is destroyed here. destroy_constant_storage
            // ignores null.
            if (!whole) destroy_constant_storage(staging);
        }
    }
    // A constant buffer missing any of its storage is none.
    if (!whole) {
        // destroy_constant_buffer copes with a partial buffer: a null gpu storage and whatever
        // staging storages were pushed.
        destroy_constant_buffer(cbuffer);
        return nullptr;
    }
    return cbuffer;
}

// Destroys the main storage and every staging storage, including ones grown by
// next_constant_buffer_staging, then returns the record to its allocator.
void destroy_constant_buffer(ConstantBuffer* cbuffer) {
    if (!cbuffer) return;
    destroy_constant_storage(cbuffer->gpu);
    for (uint32_t i = 0; i < cbuffer->staging.size(); ++i) destroy_constant_storage(cbuffer->staging[i]);
    cbuffer->allocator->make_delete(cbuffer);
}

bool set_constant_buffer_data(ConstantBuffer* cbuffer, const void* data, uint32_t size) {
    if (!cbuffer) {
        QEL_ASSERT_MSG("Vulkan API: Constant buffer write to no constant buffer.");
        return false;
    }
    // Only types whose underlying value has its lowest bit set accept host writes.
    if ((static_cast<uint32_t>(cbuffer->type) & 1u) == 0) {
        QEL_ASSERT_MSG("Vulkan API: Cannot not set from CPU on this type of constant buffer.");
        return false;
    }
    if (size > cbuffer->size) {
        QEL_ASSERT_MSG("Vulkan API: Constant buffer write of %u bytes exceeds the buffer size %u.", size, cbuffer->size);
        return false;
    }
    // A write may be shorter than cbuffer->size. Only the first size bytes change, always starting
    // at offset 0.
    if (size == 0) return true;
    if (!data) {
        QEL_ASSERT_MSG("Vulkan API: Constant buffer write of %u bytes with no data.", size);
        return false;
    }
    // Staged writes go to the current staging storage. For other types, only HostVisible storage
    // is host-visible; a device-local main storage fails to map.
    GraphicsBuffer* target = cbuffer->type == EConstantBufferType::Staged ? cbuffer->staging[cbuffer->stagingIndex]
                                                                          : cbuffer->gpu;
    // The storage keeps its old constants: the caller must not use them as these.
    void* mapped = map_range(target, 0, size);
    if (!mapped) {
        QEL_LOG_ERROR("Vulkan API", "Constant buffer write of %u bytes failed: its storage could not be mapped.", size);
        return false;
    }
    std::memcpy(mapped, data, size);
    vkUnmapMemory(cbuffer->device->device, target->memory);
    return true;
}

namespace {

// Makes `to` a copy of `from`; false when either could not be mapped, and
// `to` then holds stale contents.
bool carry_constant_contents(GraphicsBuffer* from, GraphicsBuffer* to, uint32_t size) {
    // A storage copied onto itself is left alone. size is cbuffer->size, so the rounding bytes are
    // not copied.
    if (from == to) return true;
    const void* source = map_range(from, 0, size);
    if (!source) return false;
    // The source stays mapped until the copy is done and is unmapped on every path past this
    // point.
    void* target = map_range(to, 0, size);
    if (target) {
        std::memcpy(target, source, size);
        vkUnmapMemory(to->device->device, to->memory);
    }
    vkUnmapMemory(from->device->device, from->memory);
    return target != nullptr;
}

}  // namespace

// Returns the staging storage that has held host writes until now and moves later host writes to
// another storage. It returns null, with the ring unchanged, for non-Staged buffers and empty
// rings, and on every failure below.
GraphicsBuffer* next_constant_buffer_staging(ConstantBuffer* cbuffer, const void* cmd, uint32_t frame_id) {
    if (cbuffer->type != EConstantBufferType::Staged || cbuffer->staging.empty()) return nullptr;
    // A recording is identified by the command pointer together with the frame id; a change in
    // either restarts the count.
    if (cmd != cbuffer->uploadCommandBuffer || frame_id != cbuffer->uploadFrameId) {
        // A new recording: the GPU has finished with every storage (each
        // submission is waited for before the next recording starts).
        cbuffer->uploadCommandBuffer = cmd;
        cbuffer->uploadFrameId = frame_id;
        cbuffer->uploadsInFrame = 0;
    }
    const uint32_t previousIndex = cbuffer->stagingIndex;
    GraphicsBuffer* source = cbuffer->staging[previousIndex];
    // Every failure path below takes this count back, so a refused upload does not use up a
    // storage.
    ++cbuffer->uploadsInFrame;
    // The storages this recording has used form one run in ring order; the
    // next write must go to one outside it, made anew when all are taken.
    const uint32_t count = cbuffer->staging.size();
    // Example with a ring of 3: the first and second calls in one recording step to the next
    // index. The third reaches 3 ≥ 3, grows the ring to 4 and puts the new storage at index 3.
    if (cbuffer->uploadsInFrame >= count) {
        // The source's size is already the 16-byte rounded size, so the grown storage matches the
        // others.
        const uint32_t rounded = static_cast<uint32_t>(source->size);
        GraphicsBuffer* grown = create_constant_storage(cbuffer->device, rounded, true);
        if (!grown) {
            // Every storage is taken by this recording: the upload cannot be made.
            --cbuffer->uploadsInFrame;
            return nullptr;
        }
        if (!cbuffer->staging.push_back(grown)) {
            destroy_constant_storage(grown);
            --cbuffer->uploadsInFrame;
            return nullptr;
        }
        cbuffer->stagingIndex = count;
    } else {
        // With count 3, index 2 moves to 0.
        cbuffer->stagingIndex = (cbuffer->stagingIndex + 1) % count;
    }
    // Data written once reaches every later upload: the next storage starts
    // as a copy of this one. No submitted work reads it (each submission is
    // waited for, and this recording's uploads hold other storages).
    if (!carry_constant_contents(source, cbuffer->staging[cbuffer->stagingIndex], cbuffer->size)) {
        // Host writes must keep going to the storage with the right contents:
        // the ring is put back as it was and the upload is refused. A storage
        // grown for it goes too, or the next step would land inside this
        // recording's run.
        QEL_LOG_ERROR("Vulkan API", "Constant upload refused: the next staging storage could not be made a copy.");
        // The ring grew in this call only when its size now exceeds count, so shrinking to count
        // removes exactly that storage.
        if (cbuffer->staging.size() > count) {
            destroy_constant_storage(cbuffer->staging[count]);
            cbuffer->staging.shrink(count);
        }
        cbuffer->stagingIndex = previousIndex;
        --cbuffer->uploadsInFrame;
        return nullptr;
    }
    // The caller gets the previous current storage. set_constant_buffer_data now writes to the new
    // current storage, which starts with the same contents.
    return source;
}

}  // namespace qel::vk_backend
