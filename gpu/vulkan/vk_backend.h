#pragma once
// The Vulkan backend: one function per slot of the graphics table (same name
// and signature as backend::<operation>), plus the services that the
// backend's own files share.
#include <vulkan/vulkan.h>

#include "gpu/graphics_api.h"
#include "gpu/vulkan/vk_types.h"

namespace qel::vk_backend {

#define QEL_VK_BACKEND_DECL(slot, R, name, params, args) R name params;
QEL_GRAPHICS_OPERATIONS(QEL_VK_BACKEND_DECL)
#undef QEL_VK_BACKEND_DECL

// ---- table filling (vk_operations.cpp) ----
// Stores every implemented Vulkan operation in its slot.
void fill_operations(GraphicsOperations& ops);
// Slots of submission, command buffers, recording and pipelines: defined in
// vk_recording_operations.cpp, which belongs to the recording code.
void fill_recording_operations(GraphicsOperations& ops);

// ---- host allocations (vk_allocation_callbacks.cpp) ----
void install_allocation_callbacks();
void remove_allocation_callbacks();
// The callbacks passed to every device-level create and destroy call; null
// while none are installed.
const VkAllocationCallbacks* allocation_callbacks();

// ---- device (vk_device.cpp) ----
bool debug_layer_enabled();
// What the physical-device choice looks at.
struct GpuCandidate {
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    uint32_t vendorId = 0;
    uint32_t heapCount = 0;
    VkDeviceSize heapSizes[VK_MAX_MEMORY_HEAPS] = {};
    bool heapDeviceLocal[VK_MAX_MEMORY_HEAPS] = {};
};
// Index of the GPU that the selection rule picks, or -1 for none.
int32_t choose_gpu(const GpuCandidate* gpus, uint32_t count, EDeviceSelection mode, uint32_t value);
EGpuVendor vendor_from_pci_id(uint32_t pci_vendor_id);
// The device extensions to enable and the feature bits they give.
struct DeviceExtensionChoice {
    static constexpr uint32_t kMaxNames = 24;
    const char* names[kMaxNames] = {};
    uint32_t count = 0;
    uint32_t features = 0;  // EDeviceFeature bits
    bool addressBindingReport = false;
    // The extensions of the optional groups that the device does not offer,
    // each with its group's feature bit.
    const char* missing[kMaxNames] = {};
    uint32_t missingGroup[kMaxNames] = {};
    uint32_t missingCount = 0;
    void append(const char* name) {
        if (count < kMaxNames) names[count++] = name;
    }
};
// Decides them from the extensions the device offers; false, with nothing
// chosen, when a required extension is missing.
bool choose_device_extensions(const VkExtensionProperties* offered, uint32_t count, bool capture_tool,
                              bool debug_layer, DeviceExtensionChoice& out);

// ---- the device features the engine needs (vk_device_features.cpp) ----
// The feature structures that device creation reads and enables. link()
// clears them, sets their types and chains them from `core`, the structures
// of the ray-tracing group only when asked (a device that does not offer
// its extensions must not be asked about them); link again after a copy.
struct DeviceFeatureChain {
    VkPhysicalDeviceFeatures2 core;
    VkPhysicalDeviceVulkan12Features v12;
    VkPhysicalDeviceVulkan13Features v13;
    VkPhysicalDeviceExtendedDynamicStateFeaturesEXT dynamic;
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic3;
    VkPhysicalDevice16BitStorageFeatures storage16;
    VkPhysicalDeviceComputeShaderDerivativesFeaturesKHR derivatives;
    VkPhysicalDeviceAccelerationStructureFeaturesKHR accel;
    VkPhysicalDeviceRayQueryFeaturesKHR rayQuery;
    VkPhysicalDeviceRayTracingPipelineFeaturesKHR rtPipeline;
    void link(bool ray_tracing);
};
// What a physical device offers of them, with its subgroup operations.
struct DeviceFeatureSupport {
    DeviceFeatureChain features;
    VkShaderStageFlags subgroupStages = 0;
    VkSubgroupFeatureFlags subgroupOperations = 0;
    bool rayTracing = false;  // the group's extensions are offered; its features are needed only then
};
void query_device_feature_support(VkPhysicalDevice physical, bool ray_tracing, DeviceFeatureSupport& out);
// The name of the first needed feature that `support` lacks; null when it has them all.
const char* missing_device_feature(const DeviceFeatureSupport& support);
// The chain to create the device with: every core feature it supports and
// every needed one.
void enable_device_features(const DeviceFeatureSupport& support, DeviceFeatureChain& out);
// Devices created afterwards report the named needed feature as missing
// (null: none), as a device without it would: how a test sees the refusal
// on a device that has everything.
void hide_device_feature(const char* name);
// The name of the index-th feature the table checks (as refusals name it);
// null past the end.
const char* required_device_feature(uint32_t index);
// Devices created afterwards are not offered the named extension (null: none).
void hide_device_extension(const char* name);
// Devices created afterwards report each non-zero limit of `caps` where
// their own is larger (null: their own limits), as a smaller device would.
void cap_device_limits(const DeviceLimits* caps);

// ---- device memory (vk_device_memory.cpp) ----
// vkAllocateMemory for every resource of the backend, counted. Host-visible
// memory that cannot be mapped is freed again and reported as a failure.
VkResult allocate_device_memory(VulkanDevice* device, const VkMemoryAllocateInfo& info, VkDeviceMemory* memory);
// A test's seam: restarts the count, and the nth allocation from now on
// fails as a device out of memory does (0: none fails).
void fail_device_allocation(uint64_t nth);
// The allocations made since the count last restarted.
uint64_t device_allocation_count();
// vkMapMemory for every host mapping of the backend: the mapped pointer, or
// null (the memory left unmapped) when there is none, MAP_FAILED included.
// Counted as EVkCall::MapMemory by the result seam (vk_call_faults.h).
void* map_device_memory(VkDevice device, VkDeviceMemory memory, uint64_t offset, uint64_t size);

void create_queue_sync(VulkanDevice* device, CommandQueue* queue, uint32_t family, uint32_t index);
void destroy_queue_sync(CommandQueue* queue);

// ---- buffers (vk_buffer.cpp) ----
uint32_t find_memory_type(VkPhysicalDevice physical_device, uint32_t type_bits, VkMemoryPropertyFlags properties);
uint64_t get_buffer_device_address(GraphicsBuffer* buffer);
GraphicsBuffer* create_constant_storage(VulkanDevice* device, uint32_t size, bool host_visible);
void destroy_constant_storage(GraphicsBuffer* storage);
void set_object_name(VulkanDevice* device, uint64_t handle, VkObjectType type, const char* name);
// For cmdb_upload_constant_buffer: the staging storage this upload copies
// from. `cmd` and `frame_id` identify the recording; every upload of one
// recording gets a storage of its own (later host writes go to the next one).
GraphicsBuffer* next_constant_buffer_staging(ConstantBuffer* cbuffer, const void* cmd, uint32_t frame_id);

// ---- textures and samplers (vk_texture.cpp, vk_format.cpp, vk_sampler.cpp) ----
VkFormat to_vk_format(ETextureFormat format);
// Bytes of a width x height image (BC formats by 4x4 blocks, NV12 both planes); 0 when unknown.
uint32_t format_byte_size(uint32_t width, uint32_t height, VkFormat format);
bool is_depth_format(VkFormat format);
bool has_stencil(VkFormat format);
bool is_multiplanar(VkFormat format);
VkImageType to_vk_image_type(ETextureDimension dimension);
VkImageViewType to_vk_view_type(ETextureDimension dimension);
bool is_array_dimension(ETextureDimension dimension);
bool is_cube_dimension(ETextureDimension dimension);
uint32_t texture_view_layer_count(const Texture* texture);
VkImageSubresourceRange full_subresource_range(const Texture* texture);
VkSampleCountFlagBits to_vk_sample_count(ESampleCount samples);
VkResolveModeFlagBits to_vk_resolve_mode(EResolveMode mode);
VkFilter to_vk_filter(ESamplerFilter filter);
VkSamplerAddressMode to_vk_address_mode(ESamplerAddressMode mode);

// ---- acceleration structures (vk_acceleration_structure.cpp) ----
uint64_t get_blas_device_address(BLAS* blas);

// ---- time queries (vk_time_query.cpp) ----
// Microseconds between two timestamps at `period` nanoseconds per tick.
uint64_t timestamp_elapsed_us(uint64_t start, uint64_t end, float period);

}  // namespace qel::vk_backend
