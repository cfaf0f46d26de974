#pragma once
// The Vulkan-side records behind the opaque pointers of the graphics table.
// Recording, pipeline and video code of the backend reach the device, buffer,
// texture and acceleration-structure records through this header.
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>

#include "core/math/types.h"
#include "core/string.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"
#include "gpu/graphics_buffer_types.h"
#include "gpu/texture_types.h"

namespace qel {

class Allocator;

inline constexpr uint32_t kQueueFrameCount = 3;  // matches the swap chain's image count
inline constexpr uint32_t kMaxQueuesPerFamily = 4;
inline constexpr uint32_t kMaxTextureMips = 16;
inline constexpr uint32_t kNoPendingBarrier = 0xFFFFFFFFu;

// What the recorded work did to a resource last, for deriving the next
// barrier (vk_resource_access.cpp). "Write" also stands for the last layout
// transition, which later users must be ordered after.
struct AccessState {
    VkPipelineStageFlags2 writeStages = 0;   // stages of the last write or transition
    VkAccessFlags2 writeAccess = 0;          // its write accesses, made available by the next barrier
    VkPipelineStageFlags2 readStages = 0;    // readers since then: a later write waits for them
    VkPipelineStageFlags2 visibleStages = 0; // stages and accesses that already see the last write
    VkAccessFlags2 visibleAccess = 0;
};

struct CommandQueue {
    VulkanDevice* device = nullptr;
    VkQueue queue = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;  // starts unsignalled
    VkSemaphore imageAvailable[kQueueFrameCount] = {};
    VkSemaphore renderFinished[kQueueFrameCount] = {};
    uint32_t frameSlot = 0;
    uint32_t imageIndex = 0;
    bool inFlight = false;   // a submission was accepted and is not waited for yet
    bool unsettled = false;  // a failed wait or reset left work or the fence to settle first
};

struct VulkanRayTracingEntryPoints {
    uint32_t shaderGroupBaseAlignment = 0;
    uint32_t shaderGroupHandleSize = 0;
    uint32_t shaderGroupHandleAlignment = 0;
    uint32_t alignedHandleSize = 0;
    PFN_vkCreateAccelerationStructureKHR vkCreateAccelerationStructureKHR = nullptr;
    PFN_vkDestroyAccelerationStructureKHR vkDestroyAccelerationStructureKHR = nullptr;
    PFN_vkGetAccelerationStructureBuildSizesKHR vkGetAccelerationStructureBuildSizesKHR = nullptr;
    PFN_vkGetAccelerationStructureDeviceAddressKHR vkGetAccelerationStructureDeviceAddressKHR = nullptr;
    PFN_vkCmdBuildAccelerationStructuresKHR vkCmdBuildAccelerationStructuresKHR = nullptr;
    PFN_vkCreateRayTracingPipelinesKHR vkCreateRayTracingPipelinesKHR = nullptr;
    PFN_vkCmdTraceRaysKHR vkCmdTraceRaysKHR = nullptr;
    PFN_vkGetRayTracingShaderGroupHandlesKHR vkGetRayTracingShaderGroupHandlesKHR = nullptr;
};

struct VulkanDebugUtilsEntryPoints {
    PFN_vkCreateDebugUtilsMessengerEXT vkCreateDebugUtilsMessengerEXT = nullptr;
    PFN_vkDestroyDebugUtilsMessengerEXT vkDestroyDebugUtilsMessengerEXT = nullptr;
    PFN_vkCmdBeginDebugUtilsLabelEXT vkCmdBeginDebugUtilsLabelEXT = nullptr;
    PFN_vkCmdEndDebugUtilsLabelEXT vkCmdEndDebugUtilsLabelEXT = nullptr;
    PFN_vkSetDebugUtilsObjectNameEXT vkSetDebugUtilsObjectNameEXT = nullptr;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
};

struct VulkanVideoEntryPoints {
    PFN_vkGetPhysicalDeviceVideoCapabilitiesKHR vkGetPhysicalDeviceVideoCapabilitiesKHR = nullptr;
    PFN_vkGetPhysicalDeviceVideoFormatPropertiesKHR vkGetPhysicalDeviceVideoFormatPropertiesKHR = nullptr;
    PFN_vkCreateVideoSessionKHR vkCreateVideoSessionKHR = nullptr;
    PFN_vkDestroyVideoSessionKHR vkDestroyVideoSessionKHR = nullptr;
    PFN_vkCreateVideoSessionParametersKHR vkCreateVideoSessionParametersKHR = nullptr;
    PFN_vkDestroyVideoSessionParametersKHR vkDestroyVideoSessionParametersKHR = nullptr;
    PFN_vkUpdateVideoSessionParametersKHR vkUpdateVideoSessionParametersKHR = nullptr;
    PFN_vkGetVideoSessionMemoryRequirementsKHR vkGetVideoSessionMemoryRequirementsKHR = nullptr;
    PFN_vkBindVideoSessionMemoryKHR vkBindVideoSessionMemoryKHR = nullptr;
    PFN_vkCmdBeginVideoCodingKHR vkCmdBeginVideoCodingKHR = nullptr;
    PFN_vkCmdControlVideoCodingKHR vkCmdControlVideoCodingKHR = nullptr;
    PFN_vkCmdEncodeVideoKHR vkCmdEncodeVideoKHR = nullptr;
    PFN_vkCmdEndVideoCodingKHR vkCmdEndVideoCodingKHR = nullptr;
    PFN_vkGetEncodedVideoSessionParametersKHR vkGetEncodedVideoSessionParametersKHR = nullptr;
    // The H.264 Main encode profile, chained: profile list -> profile -> H.264 profile.
    VkVideoEncodeH264ProfileInfoKHR h264Profile = {};
    VkVideoProfileInfoKHR profile = {};
    VkVideoProfileListInfoKHR profileList = {};
    VkExtensionProperties stdHeaderVersion = {};
    uint32_t maxCodedWidth = 0;
    uint32_t maxCodedHeight = 0;
    VkFormat pictureFormat = VK_FORMAT_UNDEFINED;
    // No video-encode queue: x264 on the CPU serves the encode operations.
    bool software = false;
};

struct VulkanDevice {
    VulkanDevice(Allocator* a) : allocator(a), name(a), graphicsQueues(a), videoQueues(a), missingText(a) {}

    Allocator* allocator;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    String name;
    EGpuVendor vendor = EGpuVendor::Unknown;
    EGpuDeviceType type = EGpuDeviceType::Other;
    int32_t graphicsFamily = -1;
    uint32_t graphicsQueueCount = 0;
    Vector<CommandQueue> graphicsQueues;
    int32_t videoFamily = -1;
    uint32_t videoQueueCount = 0;
    Vector<CommandQueue> videoQueues;
    float timestampPeriod = 0.0f;  // nanoseconds per timestamp tick
    bool glfwAvailable = true;
    bool addressBindingReport = false;
    uint32_t features = 0;  // EDeviceFeature bits
    DeviceLimits limits;
    // The optional groups' extensions the device does not offer (names are
    // the device layer's own literals) and the text last made of them.
    const char* missingExtensions[24] = {};
    uint32_t missingGroups[24] = {};
    uint32_t missingCount = 0;
    String missingText;

    PFN_vkCmdSetPrimitiveTopologyEXT vkCmdSetPrimitiveTopologyEXT = nullptr;
    PFN_vkCmdSetPolygonModeEXT vkCmdSetPolygonModeEXT = nullptr;
    PFN_vkCmdSetRasterizationSamplesEXT vkCmdSetRasterizationSamplesEXT = nullptr;
    VulkanRayTracingEntryPoints rt;
    // Exports a memory allocation as an opaque fd (the CUDA import takes it).
    PFN_vkGetMemoryFdKHR vkGetMemoryFdKHR = nullptr;
    VulkanDebugUtilsEntryPoints debug;
    VulkanVideoEntryPoints video;

    std::atomic<uint64_t> liveBufferBytes{0};
    std::atomic<uint64_t> liveTextureBytes{0};
    std::atomic<uint32_t> liveTextures{0};
    std::atomic<uint32_t> liveBuffers{0};
    std::atomic<uint32_t> liveComputeShaders{0};
    std::atomic<uint32_t> liveGraphicsPipelines{0};
    std::atomic<uint32_t> liveRTPipelines{0};
    std::atomic<uint32_t> liveSamplers{0};
    std::atomic<uint32_t> liveAccelerationStructures{0};
};

struct GraphicsBuffer {
    Allocator* allocator = nullptr;
    VulkanDevice* device = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;  // dedicated, bound at offset 0
    VkMemoryPropertyFlags memoryProperties = 0;  // of the memory type it was allocated from
    uint64_t size = 0;
    uint64_t allocationSize = 0;  // 0 for constant-buffer storage
    uint32_t stride = 0;
    EGraphicsBufferType type = EGraphicsBufferType::GPU;
    EGraphicsBufferFlags flags = EGraphicsBufferFlags::None;
    AccessState access;
    // The command buffer whose recording changed `access` and keeps the state
    // it had before, and the entry that holds it (see SavedAccess).
    CommandBuffer* savedIn = nullptr;
    uint32_t savedEntry = 0;
};

struct ConstantBuffer {
    ConstantBuffer(Allocator* a) : allocator(a), staging(a) {}

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    EConstantBufferType type = EConstantBufferType::DeviceLocal;
    // Host-visible staging storages of a Staged buffer; empty otherwise. Each
    // upload recorded in one command buffer takes its own, so the ring grows
    // when a command buffer records more uploads than there are storages.
    Vector<GraphicsBuffer*> staging;
    GraphicsBuffer* gpu = nullptr;  // the uniform buffer that shaders bind
    uint32_t size = 0;              // as asked for, not rounded
    uint32_t stagingIndex = 0;      // where host writes go and the next upload copies from
    // The command buffer and frame whose uploads hold staging storages.
    const void* uploadCommandBuffer = nullptr;
    uint32_t uploadFrameId = 0;
    uint32_t uploadsInFrame = 0;
};

struct Texture {
    Allocator* allocator = nullptr;
    VulkanDevice* device = nullptr;
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkImageView mipViews[kMaxTextureMips] = {};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t memorySize = 0;
    // Layout the image is in once the work recorded so far has run.
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    AccessState access;
    uint32_t pendingBarrier = kNoPendingBarrier;
    // As for buffers: the recording that keeps the layout and access from
    // before it changed them, and its entry.
    CommandBuffer* savedIn = nullptr;
    uint32_t savedEntry = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depthOrLayers = 0;
    uint32_t mips = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    ETextureDimension dimension = ETextureDimension::None;
    bool renderTexture = false;
    ESampleCount samples = ESampleCount::One;
    float4 clearValue;
};

struct Sampler {
    Allocator* allocator = nullptr;
    VulkanDevice* device = nullptr;
    VkSampler sampler = VK_NULL_HANDLE;
};

struct BLAS {
    Allocator* allocator = nullptr;
    VulkanDevice* device = nullptr;
    GraphicsBuffer* storage = nullptr;
    VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
    VkAccelerationStructureGeometryKHR geometry = {};
    VkAccelerationStructureBuildRangeInfoKHR buildRange = {};
    // Complete build description: the build commands pass it on as it stands.
    VkAccelerationStructureBuildGeometryInfoKHR buildInfo = {};
    GraphicsBuffer* scratch = nullptr;
    GraphicsBuffer* vertexBuffer = nullptr;  // the caller's
    GraphicsBuffer* indexBuffer = nullptr;   // the caller's
};

// One 64-byte instance record as the device reads it.
using TlasInstance = VkAccelerationStructureInstanceKHR;
static_assert(sizeof(TlasInstance) == 64);

struct TLAS {
    TLAS(Allocator* a) : allocator(a), instances(a) {}

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    Vector<TlasInstance> instances;
    GraphicsBuffer* uploadBuffer = nullptr;
    // Set by upload_tlas_instances; the next build copies the upload buffer
    // into the GPU instance buffer and clears it, and a recording of that
    // copy that never runs sets it again (see SavedAccess).
    bool uploaded = false;
    GraphicsBuffer* instanceBuffer = nullptr;
    GraphicsBuffer* storage = nullptr;
    VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
    VkAccelerationStructureGeometryKHR geometry = {};
    VkAccelerationStructureBuildRangeInfoKHR buildRange = {};
    VkAccelerationStructureBuildGeometryInfoKHR buildInfo = {};
    GraphicsBuffer* scratch = nullptr;
};

struct TimeQuery {
    Allocator* allocator = nullptr;
    VulkanDevice* device = nullptr;
    VkQueryPool pool = VK_NULL_HANDLE;  // query 0 start, query 1 end
    bool written = false;  // set by the end query, cleared by the begin query and by a read
};

}  // namespace qel
