// Device creation and teardown: GLFW, instance, physical device, queues, the
// optional extension groups that decide the feature bits, and their entry points.
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include <cstring>
#include <initializer_list>

#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gpu/gpu_capture.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_video.h"

namespace qel::vk_backend {

namespace {

// Set only by enable_debug_layer. It decides three things: whether create_instance asks for the
// validation layer, whether choose_device_extensions sets the DebugLayer bit, and whether
// destroy_device destroys the messenger. It therefore has to be set before create_device and keep
// its value until destroy_device.
bool gDebugLayer = false;
// Written by cap_device_limits and read by apply_limit_caps once per create_device, so a change
// reaches only devices made after it.
DeviceLimits gLimitCaps;  // zero fields leave the device's own
// The pointer is kept, not the text, so the string given to hide_device_extension must outlive
// every later create_device. query_device_features then acts as if the device never offered that
// name.
const char* gHiddenExtension = nullptr;

// Kept as a named object because create_instance passes its address as a one-element layer list.
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Every name here must be offered or choose_device_extensions refuses the device. They are enabled
// without a feature bit of their own.
constexpr const char* kRequiredExtensions[] = {
    "VK_KHR_swapchain",
    "VK_KHR_synchronization2",
    "VK_EXT_extended_dynamic_state",
    "VK_EXT_extended_dynamic_state3",
};
// Enabled only as a whole, under the RayTracing bit. A single absent name turns the whole group
// off and is noted as missing.
constexpr const char* kRayTracingExtensions[] = {
    "VK_KHR_acceleration_structure",  "VK_KHR_ray_query",
    "VK_KHR_ray_tracing_pipeline",    "VK_EXT_descriptor_indexing",
    "VK_KHR_compute_shader_derivatives", "VK_KHR_deferred_host_operations",
};
// Memory is shared with CUDA as opaque fds; no semaphore is ever shared.
constexpr const char* kExternalMemoryExtensions[] = {
    "VK_KHR_external_memory",
    "VK_KHR_external_memory_fd",
};
// Enabled on its own whenever offered, with no group bit. It sets addressBindingReport, which adds
// the address-binding message type to the device's debug messenger.
constexpr const char* kAddressBindingReportExtension = "VK_EXT_device_address_binding_report";
// The hardware encode group behind the VideoEncode bit; when it is absent, create_device switches
// to software encoding.
constexpr const char* kVideoExtensions[] = {
    "VK_KHR_video_queue",
    "VK_KHR_video_encode_queue",
    "VK_KHR_video_encode_h264",
};

// Returns uninitialised storage for count objects from a linear allocator, aligned to at least 8
// bytes. The storage lasts only until the owning LinearAllocatorScope ends. A missing allocator or
// a zero count gives null, which callers treat as a failure or as an empty list.
template <typename T>
T* scratch_array(LinearAllocator* linear, uint32_t count) {
    if (!linear || count == 0) return nullptr;
    // For example, a type aligned to 16 bytes gets 16, and a type aligned to 4 bytes gets 8.
    return static_cast<T*>(linear->allocate(sizeof(T) * count, alignof(T) > 8 ? alignof(T) : 8));
}

// Linear search on the exact, case-sensitive name. A null list with count zero is fine because the
// loop never runs.
bool offered(const VkExtensionProperties* props, uint32_t count, const char* name) {
    for (uint32_t i = 0; i < count; ++i)
        if (std::strcmp(props[i].extensionName, name) == 0) return true;
    return false;
}

// True only when each name of the fixed array is in the device's list, so an empty device list
// fails any non-empty group.
template <size_t N>
bool all_offered(const VkExtensionProperties* props, uint32_t count, const char* const (&names)[N]) {
    for (const char* name : names)
        if (!offered(props, count, name)) return false;
    return true;
}

template <size_t N>
void append_all(DeviceExtensionChoice& list, const char* const (&names)[N]) {
    for (const char* name : names) list.append(name);
}

// Lets query_device_features copy all missingCount notes of a choice into the device's
// missingExtensions without a bound check of its own.
static_assert(sizeof(VulkanDevice::missingExtensions) / sizeof(const char*) == DeviceExtensionChoice::kMaxNames,
              "the device keeps every missing name the choice can note");

// Appends the group when the device offers all of it; otherwise notes what it lacks.
template <size_t N>
bool choose_group(const VkExtensionProperties* props, uint32_t count, const char* const (&names)[N],
                  EDeviceFeature group, DeviceExtensionChoice& out) {
    // A group is never half-enabled. When it is incomplete, only the absent names are recorded,
    // each tagged with the group's bit, so get_missing_device_extensions can later list them per
    // group.
    if (all_offered(props, count, names)) {
        append_all(out, names);
        out.features |= static_cast<uint32_t>(group);
        return true;
    }
    for (const char* name : names) {
        // Once kMaxNames notes are stored, further absent names are dropped instead of being
        // written past missing and missingGroup.
        if (offered(props, count, name) || out.missingCount == DeviceExtensionChoice::kMaxNames) continue;
        out.missing[out.missingCount] = name;
        out.missingGroup[out.missingCount++] = static_cast<uint32_t>(group);
    }
    return false;
}

// Turns the caller's vendor number for EDeviceSelection::Vendor into the PCI id that
// vendor_from_pci_id reads back: 0 gives Intel, 1 gives AMD and 2 gives NVIDIA. Any other number
// gives an id that vendor_from_pci_id reports as Other.
uint32_t vendor_to_pci_id(uint32_t vendor) {
    switch (vendor) {
        case 0: return 0x8086;
        case 1: return 0x1002;
        case 2: return 0x10DE;
        default: return 0xFFFF;
    }
}

// Preference order used by EDeviceSelection::Best: discrete, then virtual, then integrated, then
// CPU, with every other type ranked 0.
uint32_t type_rank(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 3;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 1;
        default: return 0;
    }
}

// Copies each device's type, vendor and heaps into GpuCandidate records so that choose_gpu can
// rank them without Vulkan calls. The index it returns refers to the same order as devices. Null
// comes back when scratch memory fails or choose_gpu finds no match.
VkPhysicalDevice choose_physical_device(const VkPhysicalDevice* devices, uint32_t count, EDeviceSelection mode,
                                        uint32_t value, LinearAllocator* linear) {
    GpuCandidate* candidates = scratch_array<GpuCandidate>(linear, count);
    if (!candidates) return VK_NULL_HANDLE;
    for (uint32_t i = 0; i < count; ++i) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(devices[i], &props);
        VkPhysicalDeviceMemoryProperties memory;
        vkGetPhysicalDeviceMemoryProperties(devices[i], &memory);
        GpuCandidate& c = candidates[i];
        c.type = props.deviceType;
        c.vendorId = props.vendorID;
        c.heapCount = memory.memoryHeapCount;
        // memoryHeapCount is bounded by VK_MAX_MEMORY_HEAPS, so GpuCandidate's heap arrays need
        // room for that many entries.
        for (uint32_t h = 0; h < memory.memoryHeapCount; ++h) {
            c.heapSizes[h] = memory.memoryHeaps[h].size;
            c.heapDeviceLocal[h] = (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0;
        }
    }
    const int32_t chosen = choose_gpu(candidates, count, mode, value);
    return chosen < 0 ? VK_NULL_HANDLE : devices[chosen];
}

// Scans every family and keeps the last one that has both graphics and compute. It also keeps the
// last one with video encode; one family can be both. When scratch memory fails or nothing
// qualifies, the device's fields keep their earlier values, and create_device rejects a negative
// graphicsFamily or a zero queue count.
void select_queue_families(VulkanDevice* device, LinearAllocator* linear) {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device->physicalDevice, &count, nullptr);
    VkQueueFamilyProperties* families = scratch_array<VkQueueFamilyProperties>(linear, count);
    if (!families) return;
    vkGetPhysicalDeviceQueueFamilyProperties(device->physicalDevice, &count, families);
    for (uint32_t i = 0; i < count; ++i) {
        // Clamped to kMaxQueuesPerFamily, which is also the length of kPriorities in
        // create_device. A family offering 16 queues yields kMaxQueuesPerFamily, and a family
        // offering 1 yields 1.
        const uint32_t queues = families[i].queueCount < kMaxQueuesPerFamily ? families[i].queueCount
                                                                              : kMaxQueuesPerFamily;
        const VkQueueFlags flags = families[i].queueFlags;
        if ((flags & VK_QUEUE_GRAPHICS_BIT) && (flags & VK_QUEUE_COMPUTE_BIT)) {
            device->graphicsFamily = static_cast<int32_t>(i);
            device->graphicsQueueCount = queues;
        }
        if (flags & VK_QUEUE_VIDEO_ENCODE_BIT_KHR) {
            device->videoFamily = static_cast<int32_t>(i);
            device->videoQueueCount = queues;
        }
    }
}

// Reads the device's extensions and decides the list to enable and the
// feature bits; false when the device lacks the required extensions.
bool query_device_features(VulkanDevice* device, LinearAllocator* linear, DeviceExtensionChoice& choice) {
    // A list that cannot be read counts as no extensions: the device is refused below.
    uint32_t count = 0;
    // Standard two-call pattern: the first call only reports how many extensions exist.
    if (vkEnumerateDeviceExtensionProperties(device->physicalDevice, nullptr, &count, nullptr) != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to read the device's extensions.");
        count = 0;
    }
    VkExtensionProperties* props = count ? scratch_array<VkExtensionProperties>(linear, count) : nullptr;
    // A failed allocation also falls back to an empty list, which then fails the required check in
    // choose_device_extensions.
    if (!props) {
        count = 0;
    } else if (vkEnumerateDeviceExtensionProperties(device->physicalDevice, nullptr, &count, props) < 0) {
        // Only negative results are errors here. VK_INCOMPLETE is positive, and count then holds
        // the entries actually written.
        QEL_LOG_ERROR("Vulkan API", "Failed to read the device's extensions.");
        count = 0;
    }
    // A matching entry is overwritten by the last one and count shrinks; i-- makes the loop
    // re-examine the same slot. Example: with A,H,B and H hidden, at i=1 slot 1 becomes B, count
    // becomes 2, and B is tested next. At i=0 the unsigned decrement wraps and ++i brings it back
    // to 0. Repeated copies of the name are all removed.
    for (uint32_t i = 0; gHiddenExtension && i < count; ++i)
        if (std::strcmp(props[i].extensionName, gHiddenExtension) == 0) props[i--] = props[--count];
    // If either check detects a capture tool, the external memory group is not probed.
    const bool captureTool = is_renderdoc_loaded() || detect_gpu_capture_tool();
    const bool complete = choose_device_extensions(props, count, captureTool, gDebugLayer, choice);
    // Copied whether or not the device qualifies. The missing names point into the static name
    // arrays, so they stay valid after the scratch list is gone.
    device->features = choice.features;
    device->addressBindingReport = choice.addressBindingReport;
    device->missingCount = choice.missingCount;
    for (uint32_t i = 0; i < choice.missingCount; ++i) {
        device->missingExtensions[i] = choice.missing[i];
        device->missingGroups[i] = choice.missingGroup[i];
    }
    if (!complete) QEL_ASSERT_MSG("Vulkan API: The minimum extensions not supported.");
    return complete;
}

// Tests for any of the given bits, unlike has_device_features, which needs all of them. Internally
// it is called with single bits.
bool has_bit(const VulkanDevice* device, EDeviceFeature bit) {
    return (device->features & static_cast<uint32_t>(bit)) != 0;
}

// The load_ functions clear a bit when an entry point does not resolve, so the public bits claim
// only what can be called.
void clear_bit(VulkanDevice* device, EDeviceFeature bit) { device->features &= ~static_cast<uint32_t>(bit); }

// ---- do-nothing entry points for groups the device lacks ----
VKAPI_ATTR VkResult VKAPI_CALL noop_create_as(VkDevice, const VkAccelerationStructureCreateInfoKHR*,
                                              const VkAllocationCallbacks*, VkAccelerationStructureKHR*) {
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL noop_destroy_as(VkDevice, VkAccelerationStructureKHR, const VkAllocationCallbacks*) {}
VKAPI_ATTR void VKAPI_CALL noop_build_sizes(VkDevice, VkAccelerationStructureBuildTypeKHR,
                                            const VkAccelerationStructureBuildGeometryInfoKHR*, const uint32_t*,
                                            VkAccelerationStructureBuildSizesInfoKHR* sizes) {
    // Callers that size buffers from these values get 64 bytes instead of zero while ray tracing
    // is off.
    sizes->accelerationStructureSize = 64;
    sizes->updateScratchSize = 64;
    sizes->buildScratchSize = 64;
}
VKAPI_ATTR VkDeviceAddress VKAPI_CALL noop_as_address(VkDevice, const VkAccelerationStructureDeviceAddressInfoKHR*) {
    return 0xDEADBEEF;
}
VKAPI_ATTR void VKAPI_CALL noop_build_as(VkCommandBuffer, uint32_t, const VkAccelerationStructureBuildGeometryInfoKHR*,
                                         const VkAccelerationStructureBuildRangeInfoKHR* const*) {}
VKAPI_ATTR VkResult VKAPI_CALL noop_create_rt_pipelines(VkDevice, VkDeferredOperationKHR, VkPipelineCache, uint32_t,
                                                        const VkRayTracingPipelineCreateInfoKHR*,
                                                        const VkAllocationCallbacks*, VkPipeline*) {
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL noop_trace_rays(VkCommandBuffer, const VkStridedDeviceAddressRegionKHR*,
                                           const VkStridedDeviceAddressRegionKHR*,
                                           const VkStridedDeviceAddressRegionKHR*,
                                           const VkStridedDeviceAddressRegionKHR*, uint32_t, uint32_t, uint32_t) {}
VKAPI_ATTR VkResult VKAPI_CALL noop_group_handles(VkDevice, VkPipeline, uint32_t, uint32_t, size_t, void*) {
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL noop_memory_fd(VkDevice, const VkMemoryGetFdInfoKHR*, int* fd) {
    // Tolerates a null out-pointer; otherwise it writes -1, which no open file descriptor has.
    if (fd) *fd = -1;
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL noop_create_messenger(VkInstance, const VkDebugUtilsMessengerCreateInfoEXT*,
                                                     const VkAllocationCallbacks*, VkDebugUtilsMessengerEXT*) {
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL noop_destroy_messenger(VkInstance, VkDebugUtilsMessengerEXT, const VkAllocationCallbacks*) {}
VKAPI_ATTR void VKAPI_CALL noop_begin_label(VkCommandBuffer, const VkDebugUtilsLabelEXT*) {}
VKAPI_ATTR void VKAPI_CALL noop_end_label(VkCommandBuffer) {}
VKAPI_ATTR VkResult VKAPI_CALL noop_object_name(VkDevice, const VkDebugUtilsObjectNameInfoEXT*) { return VK_SUCCESS; }

// vkGetDeviceProcAddr yields null for a function the device does not provide. The load_ functions
// test for that before choosing the do-nothing versions.
template <typename F>
F device_proc(VkDevice device, const char* name) {
    return reinterpret_cast<F>(vkGetDeviceProcAddr(device, name));
}

// Used for the functions that belong to the instance or the physical device: the messenger pair
// and the two video capability queries.
template <typename F>
F instance_proc(VkInstance instance, const char* name) {
    return reinterpret_cast<F>(vkGetInstanceProcAddr(instance, name));
}

// The extended dynamic state extensions are in the required list, so these three are loaded
// without a do-nothing fallback.
void load_dynamic_state(VulkanDevice* d) {
    d->vkCmdSetPrimitiveTopologyEXT = device_proc<PFN_vkCmdSetPrimitiveTopologyEXT>(d->device, "vkCmdSetPrimitiveTopologyEXT");
    d->vkCmdSetPolygonModeEXT = device_proc<PFN_vkCmdSetPolygonModeEXT>(d->device, "vkCmdSetPolygonModeEXT");
    d->vkCmdSetRasterizationSamplesEXT =
        device_proc<PFN_vkCmdSetRasterizationSamplesEXT>(d->device, "vkCmdSetRasterizationSamplesEXT");
}

// The RayTracing bit survives only if vkCreateAccelerationStructureKHR resolves, and the other
// seven are then loaded without individual checks. Otherwise the bit is cleared and all eight
// slots get do-nothing versions, so callers can call through rt unconditionally.
void load_ray_tracing(VulkanDevice* d) {
    VulkanRayTracingEntryPoints& rt = d->rt;
    // Reset first, so the shader-group sizes and alignments read 0 whenever the group is off.
    rt = VulkanRayTracingEntryPoints{};
    PFN_vkCreateAccelerationStructureKHR create =
        has_bit(d, EDeviceFeature::RayTracing)
            ? device_proc<PFN_vkCreateAccelerationStructureKHR>(d->device, "vkCreateAccelerationStructureKHR")
            : nullptr;
    if (!create) {
        clear_bit(d, EDeviceFeature::RayTracing);
        rt.vkCreateAccelerationStructureKHR = &noop_create_as;
        rt.vkDestroyAccelerationStructureKHR = &noop_destroy_as;
        rt.vkGetAccelerationStructureBuildSizesKHR = &noop_build_sizes;
        rt.vkGetAccelerationStructureDeviceAddressKHR = &noop_as_address;
        rt.vkCmdBuildAccelerationStructuresKHR = &noop_build_as;
        rt.vkCreateRayTracingPipelinesKHR = &noop_create_rt_pipelines;
        rt.vkCmdTraceRaysKHR = &noop_trace_rays;
        rt.vkGetRayTracingShaderGroupHandlesKHR = &noop_group_handles;
        return;
    }
    rt.vkCreateAccelerationStructureKHR = create;
    rt.vkDestroyAccelerationStructureKHR =
        device_proc<PFN_vkDestroyAccelerationStructureKHR>(d->device, "vkDestroyAccelerationStructureKHR");
    rt.vkGetAccelerationStructureBuildSizesKHR =
        device_proc<PFN_vkGetAccelerationStructureBuildSizesKHR>(d->device, "vkGetAccelerationStructureBuildSizesKHR");
    rt.vkGetAccelerationStructureDeviceAddressKHR = device_proc<PFN_vkGetAccelerationStructureDeviceAddressKHR>(
        d->device, "vkGetAccelerationStructureDeviceAddressKHR");
    rt.vkCmdBuildAccelerationStructuresKHR =
        device_proc<PFN_vkCmdBuildAccelerationStructuresKHR>(d->device, "vkCmdBuildAccelerationStructuresKHR");
    rt.vkCreateRayTracingPipelinesKHR =
        device_proc<PFN_vkCreateRayTracingPipelinesKHR>(d->device, "vkCreateRayTracingPipelinesKHR");
    rt.vkCmdTraceRaysKHR = device_proc<PFN_vkCmdTraceRaysKHR>(d->device, "vkCmdTraceRaysKHR");
    rt.vkGetRayTracingShaderGroupHandlesKHR =
        device_proc<PFN_vkGetRayTracingShaderGroupHandlesKHR>(d->device, "vkGetRayTracingShaderGroupHandlesKHR");

    // The pipeline properties are chained behind VkPhysicalDeviceProperties2 so that one call
    // fills both.
    VkPhysicalDeviceRayTracingPipelinePropertiesKHR rtProps = {};
    rtProps.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_PROPERTIES_KHR;
    VkPhysicalDeviceProperties2 props = {};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &rtProps;
    vkGetPhysicalDeviceProperties2(d->physicalDevice, &props);
    rt.shaderGroupBaseAlignment = rtProps.shaderGroupBaseAlignment;
    rt.shaderGroupHandleSize = rtProps.shaderGroupHandleSize;
    rt.shaderGroupHandleAlignment = rtProps.shaderGroupHandleAlignment;
    // An alignment of 0 is treated as 1, so the rounding below never divides by zero.
    const uint32_t align = rt.shaderGroupHandleAlignment ? rt.shaderGroupHandleAlignment : 1;
    // Rounds the handle size up to the alignment. For example, size 32 with alignment 64 gives
    // (32+63)/64*64 = 64, and size 32 with alignment 32 stays 32.
    rt.alignedHandleSize = (rt.shaderGroupHandleSize + align - 1) / align * align;
}

// Same pattern as ray tracing: the ExternalMemory bit is kept only if vkGetMemoryFdKHR resolves.
// Otherwise the slot gets a function that reports fd -1.
void load_external_memory(VulkanDevice* d) {
    PFN_vkGetMemoryFdKHR get = has_bit(d, EDeviceFeature::ExternalMemory)
                                   ? device_proc<PFN_vkGetMemoryFdKHR>(d->device, "vkGetMemoryFdKHR")
                                   : nullptr;
    if (!get) {
        clear_bit(d, EDeviceFeature::ExternalMemory);
        get = &noop_memory_fd;
    }
    d->vkGetMemoryFdKHR = get;
}

// Verbose and any unlisted severity map to LOG_VERBOSE. Returning VK_FALSE tells the layer not to
// abort the call that produced the message.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_messenger_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                        VkDebugUtilsMessageTypeFlagsEXT,
                                                        const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    uint8_t level = LOG_VERBOSE;
    if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT) level = LOG_INFO;
    else if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) level = LOG_WARNING;
    else if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) level = LOG_ERROR;
    // Null data or a null message is logged as an empty text.
    QEL_LOG(level, "VulkanDebugLayer", "Messenger: %s", data && data->pMessage ? data->pMessage : "");
    return VK_FALSE;
}

// Used twice. create_instance passes false because no device has been chosen yet; load_debug_utils
// passes the device's addressBindingReport.
VkDebugUtilsMessengerCreateInfoEXT messenger_info(bool address_binding) {
    VkDebugUtilsMessengerCreateInfoEXT info = {};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    // Only set when the address-binding extension was enabled on the device.
    if (address_binding) info.messageType |= VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT;
    info.pfnUserCallback = &debug_messenger_callback;
    return info;
}

// The DebugLayer bit comes from gDebugLayer in choose_device_extensions and is kept only if
// vkCmdBeginDebugUtilsLabelEXT resolves. When it does not, every slot gets a do-nothing version
// and no messenger is created.
void load_debug_utils(VulkanDevice* d) {
    VulkanDebugUtilsEntryPoints& dbg = d->debug;
    PFN_vkCmdBeginDebugUtilsLabelEXT begin =
        has_bit(d, EDeviceFeature::DebugLayer)
            ? device_proc<PFN_vkCmdBeginDebugUtilsLabelEXT>(d->device, "vkCmdBeginDebugUtilsLabelEXT")
            : nullptr;
    if (!begin) {
        clear_bit(d, EDeviceFeature::DebugLayer);
        dbg.vkCreateDebugUtilsMessengerEXT = &noop_create_messenger;
        dbg.vkDestroyDebugUtilsMessengerEXT = &noop_destroy_messenger;
        dbg.vkCmdBeginDebugUtilsLabelEXT = &noop_begin_label;
        dbg.vkCmdEndDebugUtilsLabelEXT = &noop_end_label;
        dbg.vkSetDebugUtilsObjectNameEXT = &noop_object_name;
        return;
    }
    // The messenger belongs to the instance, so its functions come from the instance;
    // create_instance always asks for VK_EXT_debug_utils.
    dbg.vkCreateDebugUtilsMessengerEXT =
        instance_proc<PFN_vkCreateDebugUtilsMessengerEXT>(d->instance, "vkCreateDebugUtilsMessengerEXT");
    dbg.vkDestroyDebugUtilsMessengerEXT =
        instance_proc<PFN_vkDestroyDebugUtilsMessengerEXT>(d->instance, "vkDestroyDebugUtilsMessengerEXT");
    dbg.vkCmdBeginDebugUtilsLabelEXT = begin;
    dbg.vkCmdEndDebugUtilsLabelEXT = device_proc<PFN_vkCmdEndDebugUtilsLabelEXT>(d->device, "vkCmdEndDebugUtilsLabelEXT");
    dbg.vkSetDebugUtilsObjectNameEXT =
        device_proc<PFN_vkSetDebugUtilsObjectNameEXT>(d->device, "vkSetDebugUtilsObjectNameEXT");
    // Each slot that failed to resolve gets its do-nothing counterpart, so no pointer in debug is
    // null afterwards.
    if (!dbg.vkCreateDebugUtilsMessengerEXT) dbg.vkCreateDebugUtilsMessengerEXT = &noop_create_messenger;
    if (!dbg.vkDestroyDebugUtilsMessengerEXT) dbg.vkDestroyDebugUtilsMessengerEXT = &noop_destroy_messenger;
    if (!dbg.vkCmdEndDebugUtilsLabelEXT) dbg.vkCmdEndDebugUtilsLabelEXT = &noop_end_label;
    if (!dbg.vkSetDebugUtilsObjectNameEXT) dbg.vkSetDebugUtilsObjectNameEXT = &noop_object_name;

    const VkDebugUtilsMessengerCreateInfoEXT info = messenger_info(d->addressBindingReport);
    // Without the messenger the device works; only the layer's messages are not seen.
    if (dbg.vkCreateDebugUtilsMessengerEXT(d->instance, &info, nullptr, &dbg.messenger) != VK_SUCCESS) {
        // destroy_device only destroys a non-null messenger, so a null one here simply means
        // nothing to destroy.
        dbg.messenger = VK_NULL_HANDLE;
        QEL_LOG_ERROR("Vulkan API", "Failed to create the debug utils messenger; validation messages are not seen.");
    }
}

// The profile chain is filled even for software encoding. Its pNext pointers point into d->video
// itself, so the chain stays valid only while the VulkanDevice stays at the same address.
void load_video_encode(VulkanDevice* d) {
    VulkanVideoEntryPoints& v = d->video;
    v.h264Profile = {};
    v.h264Profile.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR;
    v.h264Profile.stdProfileIdc = STD_VIDEO_H264_PROFILE_IDC_MAIN;
    v.profile = {};
    v.profile.sType = VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR;
    v.profile.pNext = &v.h264Profile;
    v.profile.videoCodecOperation = VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR;
    v.profile.chromaSubsampling = VK_VIDEO_CHROMA_SUBSAMPLING_420_BIT_KHR;
    v.profile.lumaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    v.profile.chromaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    v.profileList = {};
    v.profileList.sType = VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR;
    v.profileList.profileCount = 1;
    v.profileList.pProfiles = &v.profile;

    // With software set, no hardware entry point is loaded and the VideoEncode bit is left as it
    // stands.
    if (v.software) return;
    // The bit set by choose_device_extensions is kept only if vkCreateVideoSessionKHR resolves.
    // The remaining entry points are then loaded without individual checks.
    PFN_vkCreateVideoSessionKHR create = has_bit(d, EDeviceFeature::VideoEncode)
                                             ? device_proc<PFN_vkCreateVideoSessionKHR>(d->device, "vkCreateVideoSessionKHR")
                                             : nullptr;
    if (!create) {
        // No video group: the encoder checks the bit and never calls these.
        clear_bit(d, EDeviceFeature::VideoEncode);
        return;
    }
    // Capability and format queries are instance-level functions keyed by the physical device, so
    // they come from instance_proc.
    v.vkGetPhysicalDeviceVideoCapabilitiesKHR =
        instance_proc<PFN_vkGetPhysicalDeviceVideoCapabilitiesKHR>(d->instance, "vkGetPhysicalDeviceVideoCapabilitiesKHR");
    v.vkGetPhysicalDeviceVideoFormatPropertiesKHR = instance_proc<PFN_vkGetPhysicalDeviceVideoFormatPropertiesKHR>(
        d->instance, "vkGetPhysicalDeviceVideoFormatPropertiesKHR");
    v.vkCreateVideoSessionKHR = create;
    v.vkDestroyVideoSessionKHR = device_proc<PFN_vkDestroyVideoSessionKHR>(d->device, "vkDestroyVideoSessionKHR");
    v.vkCreateVideoSessionParametersKHR =
        device_proc<PFN_vkCreateVideoSessionParametersKHR>(d->device, "vkCreateVideoSessionParametersKHR");
    v.vkDestroyVideoSessionParametersKHR =
        device_proc<PFN_vkDestroyVideoSessionParametersKHR>(d->device, "vkDestroyVideoSessionParametersKHR");
    v.vkUpdateVideoSessionParametersKHR =
        device_proc<PFN_vkUpdateVideoSessionParametersKHR>(d->device, "vkUpdateVideoSessionParametersKHR");
    v.vkGetVideoSessionMemoryRequirementsKHR =
        device_proc<PFN_vkGetVideoSessionMemoryRequirementsKHR>(d->device, "vkGetVideoSessionMemoryRequirementsKHR");
    v.vkBindVideoSessionMemoryKHR = device_proc<PFN_vkBindVideoSessionMemoryKHR>(d->device, "vkBindVideoSessionMemoryKHR");
    v.vkCmdBeginVideoCodingKHR = device_proc<PFN_vkCmdBeginVideoCodingKHR>(d->device, "vkCmdBeginVideoCodingKHR");
    v.vkCmdControlVideoCodingKHR = device_proc<PFN_vkCmdControlVideoCodingKHR>(d->device, "vkCmdControlVideoCodingKHR");
    v.vkCmdEncodeVideoKHR = device_proc<PFN_vkCmdEncodeVideoKHR>(d->device, "vkCmdEncodeVideoKHR");
    v.vkCmdEndVideoCodingKHR = device_proc<PFN_vkCmdEndVideoCodingKHR>(d->device, "vkCmdEndVideoCodingKHR");
    v.vkGetEncodedVideoSessionParametersKHR =
        device_proc<PFN_vkGetEncodedVideoSessionParametersKHR>(d->device, "vkGetEncodedVideoSessionParametersKHR");

    // caps, encodeCaps and h264Caps form one chain that the driver fills in a single call for the
    // main-profile 4:2:0 8-bit profile built above.
    VkVideoEncodeH264CapabilitiesKHR h264Caps = {};
    h264Caps.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_CAPABILITIES_KHR;
    VkVideoEncodeCapabilitiesKHR encodeCaps = {};
    encodeCaps.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_CAPABILITIES_KHR;
    encodeCaps.pNext = &h264Caps;
    VkVideoCapabilitiesKHR caps = {};
    caps.sType = VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR;
    caps.pNext = &encodeCaps;
    // Without its limits the device's encoder cannot be used: the group is off.
    if (!v.vkGetPhysicalDeviceVideoCapabilitiesKHR ||
        v.vkGetPhysicalDeviceVideoCapabilitiesKHR(d->physicalDevice, &v.profile, &caps) != VK_SUCCESS) {
        QEL_ASSERT_MSG("Video Encoder Extension: Failed to query capabilities.");
        clear_bit(d, EDeviceFeature::VideoEncode);
        return;
    }
    // Kept for the encoder: stdHeaderVersion for session creation and the largest coded extent it
    // may request.
    v.stdHeaderVersion = caps.stdHeaderVersion;
    v.maxCodedWidth = caps.maxCodedExtent.width;
    v.maxCodedHeight = caps.maxCodedExtent.height;

    // Asks only for formats usable as encode-source images for exactly this profile, passed
    // through profileList.
    VkPhysicalDeviceVideoFormatInfoKHR formatInfo = {};
    formatInfo.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_FORMAT_INFO_KHR;
    formatInfo.pNext = &v.profileList;
    formatInfo.imageUsage = VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR;
    uint32_t count = 0;
    // Again the two-call pattern: this call only counts the formats.
    if (!v.vkGetPhysicalDeviceVideoFormatPropertiesKHR ||
        v.vkGetPhysicalDeviceVideoFormatPropertiesKHR(d->physicalDevice, &formatInfo, &count, nullptr) != VK_SUCCESS) {
        QEL_ASSERT_MSG("Encoder Extension: Failed to query video format properties.");
        clear_bit(d, EDeviceFeature::VideoEncode);
        return;
    }
    // Without a picture format the session cannot be made: the group is off.
    if (count == 0) {
        QEL_ASSERT_MSG("Video Encoder Extension: No compatible configs.");
        clear_bit(d, EDeviceFeature::VideoEncode);
        return;
    }
    LinearAllocatorScope scope;
    // The scratch comes from a scope local to this function and is released on return; only the
    // chosen format is kept.
    VkVideoFormatPropertiesKHR* formats = scratch_array<VkVideoFormatPropertiesKHR>(scope.allocator(), count);
    if (!formats) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for %u video formats; video encode is off.", count);
        clear_bit(d, EDeviceFeature::VideoEncode);
        return;
    }
    // Each output struct needs its sType before the driver writes into it.
    for (uint32_t i = 0; i < count; ++i) {
        formats[i] = {};
        formats[i].sType = VK_STRUCTURE_TYPE_VIDEO_FORMAT_PROPERTIES_KHR;
    }
    if (v.vkGetPhysicalDeviceVideoFormatPropertiesKHR(d->physicalDevice, &formatInfo, &count, formats) != VK_SUCCESS) {
        QEL_ASSERT_MSG("Encoder Extension: Failed to query video format properties.");
        clear_bit(d, EDeviceFeature::VideoEncode);
        return;
    }
    // The encoder's pictures are NV12: a device that takes no NV12 source
    // cannot encode them.
    v.pictureFormat = VK_FORMAT_UNDEFINED;
    // Every entry is checked, so pictureFormat ends as NV12 if any entry offers it and stays
    // undefined otherwise.
    for (uint32_t i = 0; i < count; ++i)
        if (formats[i].format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM) v.pictureFormat = formats[i].format;
    if (v.pictureFormat == VK_FORMAT_UNDEFINED) {
        QEL_ASSERT_MSG("Vulkan API: Unsupported video encoder format.");
        clear_bit(d, EDeviceFeature::VideoEncode);
    }
}

// Undoes a partly made device: nothing below the instance exists yet.
VulkanDevice* abandon_device(VulkanDevice* device) {
    // Tears down in reverse order: instance, then GLFW, then the object through the allocator
    // stored in it. Returning null lets callers return its result directly.
    if (device->instance) vkDestroyInstance(device->instance, nullptr);
    if (device->glfwAvailable) glfwTerminate();
    device->allocator->make_delete(device);
    return nullptr;
}

VkInstance create_instance(VulkanDevice* device) {
    // GLFW failing to start is not fatal. The device carries on headless with glfwAvailable false,
    // so GLFW's extensions and glfwTerminate are skipped. GLFW without Vulkan support is only
    // reported.
    if (!glfwInit()) {
        device->glfwAvailable = false;
    } else if (!glfwVulkanSupported()) {
        QEL_ASSERT_MSG("Vulkan API: GLFW does not support Vulkan.");
    }

    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "None";
    app.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
    app.pEngineName = "Qel Renderer";
    app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
    // apiVersion names the highest Vulkan version the engine uses, here 1.4.
    app.apiVersion = VK_MAKE_API_VERSION(0, 1, 4, 0);

    constexpr uint32_t kMaxInstanceExtensions = 16;
    const char* extensions[kMaxInstanceExtensions];
    uint32_t count = 0;
    if (device->glfwAvailable) {
        uint32_t glfwCount = 0;
        const char** glfwExtensions = glfwGetRequiredInstanceExtensions(&glfwCount);
        for (uint32_t i = 0; i < glfwCount && count + 1 < kMaxInstanceExtensions; ++i)
            extensions[count++] = glfwExtensions[i];
    }
    // The required swap-chain extension depends on the surface extension, which
    // a headless device would otherwise lack.
    bool surface = false;
    // VK_KHR_surface is added only when GLFW did not already list it, so it never appears twice.
    for (uint32_t i = 0; i < count; ++i) surface = surface || std::strcmp(extensions[i], "VK_KHR_surface") == 0;
    if (!surface) extensions[count++] = "VK_KHR_surface";
    // Always requested, even without the validation layer, because load_debug_utils resolves the
    // messenger functions from this instance.
    extensions[count++] = "VK_EXT_debug_utils";

    VkInstanceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = count;
    info.ppEnabledExtensionNames = extensions;
    // With the validation layer, instance and device creation report through
    // the same callback as the device's messenger does later.
    VkDebugUtilsMessengerCreateInfoEXT messengerInfo = messenger_info(false);
    // Chaining the messenger info into pNext lets the layer report problems in vkCreateInstance
    // and vkDestroyInstance, which no separate messenger can cover.
    if (gDebugLayer) {
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = &kValidationLayer;
        info.pNext = &messengerInfo;
    }
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create instance.");
        return VK_NULL_HANDLE;
    }
    return instance;
}

// Bindless tables hold at most this many elements whatever the device allows:
// every descriptor set of a pipeline with them reserves whole tables.
constexpr uint32_t kBindlessBudget = 4096;
// Sampled images and samplers a stage may bind besides its bindless tables.
constexpr uint32_t kBindlessReserve = 64;
// Texture tables that one stage may bind together (2D, 3D, cube).
constexpr uint32_t kBindlessTextureTables = 3;

// Requires a non-empty list because it reads the first element before comparing. Every caller
// passes a literal list of two or more values.
template <typename T>
T smallest(std::initializer_list<T> values) {
    T m = *values.begin();
    for (T v : values) m = v < m ? v : m;
    return m;
}

// Chains the 1.1, 1.2 and 1.3 property structs so that one vkGetPhysicalDeviceProperties2 call
// fills all of them.
DeviceLimits query_device_limits(VkPhysicalDevice physical) {
    VkPhysicalDeviceVulkan13Properties v13{};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES;
    VkPhysicalDeviceVulkan12Properties v12{};
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES;
    v12.pNext = &v13;
    VkPhysicalDeviceVulkan11Properties v11{};
    v11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES;
    v11.pNext = &v12;
    VkPhysicalDeviceProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &v11;
    vkGetPhysicalDeviceProperties2(physical, &props);
    const VkPhysicalDeviceLimits& l = props.properties.limits;

    DeviceLimits out;
    out.maxStorageBufferBytes = l.maxStorageBufferRange;
    out.maxComputeWorkGroupInvocations = l.maxComputeWorkGroupInvocations;
    for (uint32_t i = 0; i < 3; ++i) out.maxComputeWorkGroupSize[i] = l.maxComputeWorkGroupSize[i];
    // A single buffer must respect both the buffer-size limit and the largest single allocation.
    out.maxBufferBytes = smallest<uint64_t>({v13.maxBufferSize, v11.maxMemoryAllocationSize});
    // The tables are bound without update-after-bind, so the plain limits
    // apply; the descriptor-indexing ones bound them as well.
    const uint32_t images = smallest<uint32_t>(
        {l.maxPerStageDescriptorSampledImages, l.maxDescriptorSetSampledImages, l.maxPerStageResources,
         v12.maxPerStageDescriptorUpdateAfterBindSampledImages, v12.maxDescriptorSetUpdateAfterBindSampledImages});
    const uint32_t samplers =
        smallest<uint32_t>({l.maxPerStageDescriptorSamplers, l.maxDescriptorSetSamplers,
                            v12.maxPerStageDescriptorUpdateAfterBindSamplers, v12.maxDescriptorSetUpdateAfterBindSamplers});
    // Reserves kBindlessReserve image slots and splits the rest over the three texture tables. For
    // example, 200 sampled images give (200-64)/3 = 45 per table. 1,048,576 give 349,504, which
    // the budget below cuts to 4096, and 64 or fewer give 0.
    const uint32_t textures = images > kBindlessReserve ? (images - kBindlessReserve) / kBindlessTextureTables : 0;
    out.bindlessTextures = textures < kBindlessBudget ? textures : kBindlessBudget;
    // The sampler table is a single table: 4000 samplers give 3936, which the budget then cuts to
    // 4096 if larger.
    out.bindlessSamplers = samplers > kBindlessReserve ? samplers - kBindlessReserve : 0;
    if (out.bindlessSamplers > kBindlessBudget) out.bindlessSamplers = kBindlessBudget;
    return out;
}

// A zero limit means no cap, and a cap can only lower a value. For example, a value of 4096 with
// limit 1024 becomes 1024, with 8192 stays 4096, and with 0 stays 4096.
template <typename T>
void cap(T& value, T limit) {
    if (limit != 0 && limit < value) value = limit;
}

// Each field of gLimitCaps is applied to its matching device limit, so a partly filled caps struct
// limits only the fields it sets.
void apply_limit_caps(DeviceLimits& l) {
    cap(l.maxStorageBufferBytes, gLimitCaps.maxStorageBufferBytes);
    cap(l.maxBufferBytes, gLimitCaps.maxBufferBytes);
    cap(l.bindlessTextures, gLimitCaps.bindlessTextures);
    cap(l.bindlessSamplers, gLimitCaps.bindlessSamplers);
    cap(l.maxComputeWorkGroupInvocations, gLimitCaps.maxComputeWorkGroupInvocations);
    for (uint32_t i = 0; i < 3; ++i) cap(l.maxComputeWorkGroupSize[i], gLimitCaps.maxComputeWorkGroupSize[i]);
}

// Whether create_queue_sync made everything the queue is waited and signalled with.
bool queue_sync_made(const CommandQueue& queue) {
    // Checks the fence and both semaphores of every frame slot, so a failure at any step of
    // create_queue_sync is caught.
    if (!queue.fence) return false;
    for (uint32_t i = 0; i < kQueueFrameCount; ++i)
        if (!queue.imageAvailable[i] || !queue.renderFinished[i]) return false;
    return true;
}

}  // namespace

// Passing null clears the hidden name for later devices.
void hide_device_extension(const char* name) { gHiddenExtension = name; }

// A null argument resets every cap to zero, which means no caps.
void cap_device_limits(const DeviceLimits* caps) { gLimitCaps = caps ? *caps : DeviceLimits{}; }

bool debug_layer_enabled() { return gDebugLayer; }

EGpuVendor vendor_from_pci_id(uint32_t id) {
    switch (id) {
        case 0x8086: return EGpuVendor::Intel;
        case 0x1002: return EGpuVendor::AMD;
        case 0x10DE: return EGpuVendor::NVIDIA;
        default: return EGpuVendor::Other;
    }
}

// Resets out first, so a device refused for lacking a required name leaves an empty choice.
// Required names go first, then the optional groups in a fixed order; each group either enables
// all of its names with its bit or records what it lacks. The result is true whenever the required
// names are present, however many optional groups failed.
bool choose_device_extensions(const VkExtensionProperties* offered_list, uint32_t count, bool capture_tool,
                              bool debug_layer, DeviceExtensionChoice& out) {
    out = DeviceExtensionChoice{};
    if (!all_offered(offered_list, count, kRequiredExtensions)) return false;
    append_all(out, kRequiredExtensions);
    choose_group(offered_list, count, kRayTracingExtensions, EDeviceFeature::RayTracing, out);
    // Under a GPU capture tool memory is never shared: the group is not even probed.
    if (!capture_tool)
        choose_group(offered_list, count, kExternalMemoryExtensions, EDeviceFeature::ExternalMemory, out);
    // Set without probing any device extension. load_debug_utils later clears it if the label
    // functions do not resolve.
    if (debug_layer) out.features |= static_cast<uint32_t>(EDeviceFeature::DebugLayer);
    if (offered(offered_list, count, kAddressBindingReportExtension)) {
        out.append(kAddressBindingReportExtension);
        out.addressBindingReport = true;
    }
    choose_group(offered_list, count, kVideoExtensions, EDeviceFeature::VideoEncode, out);
    return true;
}

// Returns an index into gpus, or -1 when nothing matches. That happens in Best mode when no heap
// is device-local, in Vendor mode when no device has that vendor's id, in Index mode when value is
// out of range, and for an unknown mode.
int32_t choose_gpu(const GpuCandidate* gpus, uint32_t count, EDeviceSelection mode, uint32_t value) {
    int32_t best = -1;
    switch (mode) {
        case EDeviceSelection::Best: {
            // A heap counts only on a device ranked at least as high as the best
            // so far, and wins only when it is strictly larger.
            uint32_t bestRank = 0;
            VkDeviceSize bestSize = 0;
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t rank = type_rank(gpus[i].type);
                for (uint32_t h = 0; h < gpus[i].heapCount; ++h) {
                    // Example: a discrete GPU with a 4 GiB device-local heap is seen first, giving
                    // rank 4 and size 4 GiB. An integrated GPU with 8 GiB then has rank 2, below
                    // 4, so it is skipped. Equal sizes keep the earlier device.
                    if (rank < bestRank) continue;
                    if (gpus[i].heapDeviceLocal[h] && gpus[i].heapSizes[h] > bestSize) {
                        best = static_cast<int32_t>(i);
                        bestRank = rank;
                        bestSize = gpus[i].heapSizes[h];
                    }
                }
            }
            break;
        }
        case EDeviceSelection::Vendor: {
            const uint32_t pci = vendor_to_pci_id(value);
            VkDeviceSize bestSize = 0;
            for (uint32_t i = 0; i < count; ++i) {
                // Only devices whose PCI vendor id matches are considered; among them the largest
                // device-local heap wins, ignoring device type.
                if (gpus[i].vendorId != pci) continue;
                for (uint32_t h = 0; h < gpus[i].heapCount; ++h) {
                    if (gpus[i].heapDeviceLocal[h] && gpus[i].heapSizes[h] > bestSize) {
                        best = static_cast<int32_t>(i);
                        bestSize = gpus[i].heapSizes[h];
                    }
                }
            }
            break;
        }
        case EDeviceSelection::Index:
            // Index mode picks the device at that position, whatever its type or heaps.
            if (value < count) best = static_cast<int32_t>(value);
            break;
        default:
            break;
    }
    return best;
}

void enable_debug_layer() { gDebugLayer = true; }

// Builds the device in dependency order: instance, physical device, queue families, extensions and
// features, the VkDevice, queue sync objects, limits, then entry points. Failures before
// vkCreateDevice go through abandon_device; later ones go through destroy_device, since only then
// is there a VkDevice to destroy.
VulkanDevice* create_device(EDeviceSelection mode, uint32_t value) {
    Allocator* allocator = GraphicsAPI::get_allocator();
    if (!allocator) return nullptr;
    VulkanDevice* device = allocator->make_new<VulkanDevice>(allocator);
    if (!device) return nullptr;

    // The scope spans the whole function, so every scratch list stays valid until create_device
    // returns.
    LinearAllocatorScope scope;
    LinearAllocator* linear = scope.allocator();

    // Without an instance (a missing layer or driver) there is nothing to go on with.
    device->instance = create_instance(device);
    if (!device->instance) return abandon_device(device);

    uint32_t count = 0;
    // Standard two-call enumeration: the first call only counts the devices.
    if (vkEnumeratePhysicalDevices(device->instance, &count, nullptr) != VK_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failed to enumerate physical devices.");
        return abandon_device(device);
    }
    if (count == 0) {
        QEL_ASSERT_MSG("Vulkan API: No vulkan compatible devices found");
        return abandon_device(device);
    }
    VkPhysicalDevice* physicalDevices = scratch_array<VkPhysicalDevice>(linear, count);
    // Only negative results count as failure; with VK_INCOMPLETE, count holds the handles actually
    // written.
    if (!physicalDevices || vkEnumeratePhysicalDevices(device->instance, &count, physicalDevices) < 0) {
        QEL_ASSERT_MSG("Vulkan API: Failed to enumerate physical devices.");
        return abandon_device(device);
    }
    device->physicalDevice = choose_physical_device(physicalDevices, count, mode, value, linear);
    if (!device->physicalDevice) return abandon_device(device);

    // Families are read here but only checked after query_device_features, so a device lacking
    // required extensions reports that first.
    select_queue_families(device, linear);

    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(device->physicalDevice, &props);
    device->vendor = vendor_from_pci_id(props.vendorID);
    device->type = static_cast<EGpuDeviceType>(props.deviceType);
    // A failed name copy is treated as running out of memory and ends creation.
    if (!device->name.assign(props.deviceName)) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the name of the device %s.", props.deviceName);
        return abandon_device(device);
    }

    DeviceExtensionChoice extensions;
    // Without the required extensions the device is not usable: no device is made.
    if (!query_device_features(device, linear, extensions)) return abandon_device(device);
    if (device->graphicsFamily < 0 || device->graphicsQueueCount == 0) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create the device.");
        return abandon_device(device);
    }
    // A device without a feature that the programs or the recording use would
    // fail later, far from the cause: it is refused here, by name.
    DeviceFeatureSupport support;
    query_device_feature_support(device->physicalDevice, has_bit(device, EDeviceFeature::RayTracing), support);
    if (const char* missing = missing_device_feature(support)) {
        QEL_ASSERT_MSG("Vulkan API: The device lacks %s, which the engine needs.", missing);
        return abandon_device(device);
    }
    // enabled must stay alive until vkCreateDevice, because info.pNext points at its core struct.
    DeviceFeatureChain enabled;
    enable_device_features(support, enabled);
    // Without the video group x264 encodes on the CPU behind the same operations.
    if (!has_bit(device, EDeviceFeature::VideoEncode)) use_software_video_encode(device);

    // Static so the pointer given to vkCreateDevice stays valid. Both families share it, each
    // reading only its first queueCount entries; for example, two graphics queues get 1.0 and 1.0.
    static const float kPriorities[kMaxQueuesPerFamily] = {1.0f, 1.0f, 0.5f, 0.0f};
    VkDeviceQueueCreateInfo queueInfos[2] = {};
    uint32_t queueInfoCount = 0;
    queueInfos[queueInfoCount].sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queueInfos[queueInfoCount].queueFamilyIndex = static_cast<uint32_t>(device->graphicsFamily);
    queueInfos[queueInfoCount].queueCount = device->graphicsQueueCount;
    queueInfos[queueInfoCount].pQueuePriorities = kPriorities;
    ++queueInfoCount;
    // A second create info is added only for a separate family. When video encode lives in the
    // graphics family, the video CommandQueues wrap that family's first videoQueueCount queues,
    // the same VkQueue handles as the graphics ones, each with its own fence and semaphores.
    if (device->videoQueueCount != 0 && device->videoFamily != device->graphicsFamily) {
        queueInfos[queueInfoCount].sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queueInfos[queueInfoCount].queueFamilyIndex = static_cast<uint32_t>(device->videoFamily);
        queueInfos[queueInfoCount].queueCount = device->videoQueueCount;
        queueInfos[queueInfoCount].pQueuePriorities = kPriorities;
        ++queueInfoCount;
    }

    VkDeviceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.pNext = &enabled.core;
    info.queueCreateInfoCount = queueInfoCount;
    info.pQueueCreateInfos = queueInfos;
    info.enabledExtensionCount = extensions.count;
    info.ppEnabledExtensionNames = extensions.names;
    // allocation_callbacks is also passed to vkDestroyDevice in destroy_device; the two must
    // match.
    if (vkCreateDevice(device->physicalDevice, &info, allocation_callbacks(), &device->device) != VK_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create the device.");
        device->device = VK_NULL_HANDLE;
        return abandon_device(device);
    }

    // From here on a VkDevice exists, so failures go through destroy_device, which also handles
    // queues already set up.
    if (!device->graphicsQueues.resize(device->graphicsQueueCount)) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for %u graphics queues.", device->graphicsQueueCount);
        destroy_device(device);
        return nullptr;
    }
    // A queue without its fence or semaphores could not be waited for: no device.
    for (uint32_t i = 0; i < device->graphicsQueueCount; ++i) {
        // i is both the CommandQueue index and the queue index within the family. It stays below
        // the queueCount given to vkCreateDevice.
        create_queue_sync(device, &device->graphicsQueues[i], static_cast<uint32_t>(device->graphicsFamily), i);
        if (!queue_sync_made(device->graphicsQueues[i])) {
            destroy_device(device);
            return nullptr;
        }
    }
    // A device without a video family resizes to zero, and the loop below does not run.
    if (!device->videoQueues.resize(device->videoQueueCount)) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for %u video queues.", device->videoQueueCount);
        destroy_device(device);
        return nullptr;
    }
    for (uint32_t i = 0; i < device->videoQueueCount; ++i) {
        create_queue_sync(device, &device->videoQueues[i], static_cast<uint32_t>(device->videoFamily), i);
        if (!queue_sync_made(device->videoQueues[i])) {
            destroy_device(device);
            return nullptr;
        }
    }

    // timestampPeriod is the number of nanoseconds per timestamp tick, which turns query
    // differences into time.
    vkGetPhysicalDeviceProperties(device->physicalDevice, &props);
    device->timestampPeriod = props.limits.timestampPeriod;
    // Caps are applied after the device's own limits are read, so they can only lower them.
    device->limits = query_device_limits(device->physicalDevice);
    apply_limit_caps(device->limits);
    // Only sample counts that both colour and depth targets support count. For example, colour
    // 1|2|4|8 with depth 1|2|4 gives Msaa2x and Msaa4x.
    const VkSampleCountFlags targetSamples =
        props.limits.framebufferColorSampleCounts & props.limits.framebufferDepthSampleCounts;
    if (targetSamples & VK_SAMPLE_COUNT_2_BIT) device->features |= uint32_t(EDeviceFeature::Msaa2x);
    if (targetSamples & VK_SAMPLE_COUNT_4_BIT) device->features |= uint32_t(EDeviceFeature::Msaa4x);
    if (targetSamples & VK_SAMPLE_COUNT_8_BIT) device->features |= uint32_t(EDeviceFeature::Msaa8x);

    // These need the VkDevice, so they run after vkCreateDevice. Each may clear its bit, so the
    // feature bits are final only after the last one.
    load_dynamic_state(device);
    load_ray_tracing(device);
    load_external_memory(device);
    load_debug_utils(device);
    load_video_encode(device);
    return device;
}

// A null device gives all-zero limits.
DeviceLimits get_device_limits(VulkanDevice* device) { return device ? device->limits : DeviceLimits{}; }

// Tears down in the order Vulkan needs: queue fences and semaphores, then the messenger, the
// VkDevice and finally the instance, before freeing the object.
void destroy_device(VulkanDevice* device) {
    if (!device) return;
    for (uint32_t i = 0; i < device->graphicsQueues.size(); ++i) destroy_queue_sync(&device->graphicsQueues[i]);
    for (uint32_t i = 0; i < device->videoQueues.size(); ++i) destroy_queue_sync(&device->videoQueues[i]);
    device->graphicsQueues.clear();
    device->videoQueues.clear();

    // A live-resource count is only reported; teardown goes on regardless.
    if (device->liveBufferBytes != 0 || device->liveTextureBytes != 0 || device->liveTextures != 0 ||
        device->liveBuffers != 0 || device->liveComputeShaders != 0 || device->liveGraphicsPipelines != 0 ||
        device->liveRTPipelines != 0 || device->liveSamplers != 0 || device->liveAccelerationStructures != 0) {
        QEL_ASSERT_MSG("Vulkan API: Vulkan Device has still active resources, memory leak detected.");
    }
    // The messenger is destroyed only with gDebugLayer set, and the function pointer may be a
    // do-nothing version.
    if (gDebugLayer && device->debug.messenger && device->debug.vkDestroyDebugUtilsMessengerEXT)
        device->debug.vkDestroyDebugUtilsMessengerEXT(device->instance, device->debug.messenger, nullptr);
    if (device->glfwAvailable) glfwTerminate();
    // The device has to go before the instance that owns it.
    vkDestroyDevice(device->device, allocation_callbacks());
    vkDestroyInstance(device->instance, nullptr);
    device->allocator->make_delete(device);
}

EGpuVendor get_gpu_vendor(VulkanDevice* device) { return device->vendor; }

EGpuDeviceType get_gpu_device_type(VulkanDevice* device) { return device->type; }

const char* get_device_name(VulkanDevice* device) { return device->name.c_str(); }

void* get_native_device(VulkanDevice* device) { return static_cast<void*>(device->device); }

// Queue counts for other command buffer types are 0.
uint32_t get_queue_count(VulkanDevice* device, ECommandBufferType type) {
    switch (type) {
        case ECommandBufferType::Graphics: return device->graphicsQueueCount;
        case ECommandBufferType::VideoEncode: return device->videoQueueCount;
        default: return 0;
    }
}

// Needs every bit of the mask. For example, RayTracing|VideoEncode on a device with only
// RayTracing gives false.
bool has_device_features(VulkanDevice* device, EDeviceFeature mask) {
    const uint32_t bits = static_cast<uint32_t>(mask);
    return (device->features & bits) == bits;
}

// Lists the absent names of one group, separated by commas. Example: for RayTracing with
// VK_KHR_ray_query and VK_KHR_ray_tracing_pipeline absent, the result is "VK_KHR_ray_query,
// VK_KHR_ray_tracing_pipeline". The text lives in missingText, which each call overwrites, so the
// pointer is valid only until the next call on the same device. No missing names gives an empty
// string.
const char* get_missing_device_extensions(VulkanDevice* device, EDeviceFeature group) {
    if (!device) return "";
    device->missingText.clear();
    const char* first = "";
    for (uint32_t i = 0; i < device->missingCount; ++i) {
        if (device->missingGroups[i] != static_cast<uint32_t>(group)) continue;
        // The first matching name is remembered so a failed append can still return it.
        if (!first[0]) first = device->missingExtensions[i];
        // The separator is appended only after the first name, and a failed separator skips the
        // name.
        const bool added = (device->missingText.empty() || device->missingText.append(", ")) &&
                           device->missingText.append(device->missingExtensions[i]);
        // Without room for the list, its first name still says the group is incomplete.
        if (!added) return first;
    }
    return device->missingText.c_str();
}

// Adds up the current usage of every device-local heap. The budget's heapUsage follows the same
// heap order as memoryHeaps.
uint64_t get_gpu_memory_usage(VulkanDevice* device) {
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget = {};
    budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    VkPhysicalDeviceMemoryProperties2 props = {};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    props.pNext = &budget;
    vkGetPhysicalDeviceMemoryProperties2(device->physicalDevice, &props);
    uint64_t used = 0;
    for (uint32_t i = 0; i < props.memoryProperties.memoryHeapCount; ++i)
        if (props.memoryProperties.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) used += budget.heapUsage[i];
    return used;
}

uint64_t get_buffer_memory_usage(VulkanDevice* device) { return device->liveBufferBytes; }

uint64_t get_texture_memory_usage(VulkanDevice* device) { return device->liveTextureBytes; }

// Out-of-range indices and other types give null.
CommandQueue* request_command_queue(VulkanDevice* device, ECommandBufferType type, uint32_t index) {
    if (type == ECommandBufferType::Graphics && index < device->graphicsQueueCount) return &device->graphicsQueues[index];
    if (type == ECommandBufferType::VideoEncode && index < device->videoQueueCount) return &device->videoQueues[index];
    return nullptr;
}

// A failure leaves the fence or a semaphore null (see queue_sync_made).
void create_queue_sync(VulkanDevice* device, CommandQueue* queue, uint32_t family, uint32_t index) {
    // device is set first so that destroy_queue_sync can tell this queue was reached, even if a
    // later step fails.
    queue->device = device;
    queue->frameSlot = 0;
    vkGetDeviceQueue(device->device, family, index, &queue->queue);

    VkFenceCreateInfo fenceInfo = {};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // The fence is created signalled and then reset, so it starts unsignalled.
    fenceInfo.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkResult result = vkCreateFence(device->device, &fenceInfo, allocation_callbacks(), &queue->fence);
    if (result != VK_SUCCESS) {
        queue->fence = VK_NULL_HANDLE;
        QEL_LOG_ERROR("Vulkan API", "Failed to create the fence of queue %u (VkResult %d).", index, result);
        return;
    }
    result = vkResetFences(device->device, 1, &queue->fence);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to reset the fence of queue %u (VkResult %d).", index, result);
        vkDestroyFence(device->device, queue->fence, allocation_callbacks());
        queue->fence = VK_NULL_HANDLE;
        return;
    }
    VkSemaphoreCreateInfo semaphoreInfo = {};
    semaphoreInfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    for (uint32_t i = 0; i < kQueueFrameCount; ++i) {
        // For each frame slot, imageAvailable is made before renderFinished. A failure stops at
        // once, leaving the objects made so far for destroy_queue_sync to destroy.
        VkSemaphore* made[2] = {&queue->imageAvailable[i], &queue->renderFinished[i]};
        for (VkSemaphore* semaphore : made) {
            result = vkCreateSemaphore(device->device, &semaphoreInfo, allocation_callbacks(), semaphore);
            if (result != VK_SUCCESS) {
                *semaphore = VK_NULL_HANDLE;
                QEL_LOG_ERROR("Vulkan API", "Failed to create a semaphore of queue %u (VkResult %d).", index, result);
                return;
            }
        }
    }
}

void destroy_queue_sync(CommandQueue* queue) {
    // A queue that create_queue_sync never reached holds nothing.
    if (!queue->device) return;
    VkDevice device = queue->device->device;
    // Nothing is destroyed while the queue may still use it. When the queue
    // does not come to rest, the fence of its last submission still tells
    // when that work is over; without either, the objects are left to the
    // device rather than destroyed under work that may still run.
    bool atRest = vkQueueWaitIdle(queue->queue) == VK_SUCCESS;
    // The fence is waited on only when the queue reports work in flight or unsettled, since
    // otherwise nothing may ever signal it.
    if (!atRest && queue->fence && (queue->inFlight || queue->unsettled))
        atRest = vkWaitForFences(device, 1, &queue->fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
    if (!atRest) {
        QEL_LOG_ERROR("Vulkan API",
                      "A queue did not come to rest before its teardown; its fence and semaphores are left undestroyed.");
        // The handles are dropped rather than destroyed, so nothing later destroys objects that
        // work on the queue may still use.
        queue->fence = VK_NULL_HANDLE;
        for (uint32_t i = 0; i < kQueueFrameCount; ++i) queue->imageAvailable[i] = queue->renderFinished[i] = VK_NULL_HANDLE;
        return;
    }
    // Runs only once the queue is at rest, so no submission can still be waiting on or signalling
    // these objects.
    vkDestroyFence(device, queue->fence, allocation_callbacks());
    for (uint32_t i = 0; i < kQueueFrameCount; ++i) {
        vkDestroySemaphore(device, queue->imageAvailable[i], allocation_callbacks());
        vkDestroySemaphore(device, queue->renderFinished[i], allocation_callbacks());
    }
    queue->fence = VK_NULL_HANDLE;
}

}  // namespace qel::vk_backend
