#pragma once
// Records and enumerations that cross the graphics table. The records are
// opaque outside the backend: callers only hold pointers to them.
#include <cstdint>

#include "core/math/types.h"

namespace qel {

struct VulkanDevice;
struct Window;
struct SwapChain;
struct CommandQueue;
struct CommandBuffer;
struct ComputeShader;
struct GraphicsPipeline;
struct GraphicsPipelineDesc;
struct RTPipeline;
struct GraphicsBuffer;
struct ConstantBuffer;
struct Texture;
// A render texture is a texture record whose render-texture flag is set.
using RenderTexture = Texture;
struct Sampler;
struct SamplerDesc;
struct BLAS;
struct TLAS;
struct TimeQuery;
struct ImGuiInstance;
struct VideoEncoder;
struct ShaderCode;

struct int2 {
    int32_t x = 0;
    int32_t y = 0;
};

// Bit-set helpers for the flag enumerations below.
#define QEL_GPU_FLAG_OPERATORS(E)                                                                           \
    constexpr E operator|(E a, E b) { return static_cast<E>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b)); } \
    constexpr E operator&(E a, E b) { return static_cast<E>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b)); } \
    constexpr bool any(E a) { return static_cast<uint32_t>(a) != 0; }

enum class EGraphicsBackend : int32_t {
    Vulkan = 1,
    None = 2,
};

enum class EDeviceSelection : uint32_t {
    Best = 0,
    Vendor = 1,
    Index = 2,
};

enum class EGpuVendor : uint32_t {
    Intel = 0,
    AMD = 1,
    NVIDIA = 2,
    Other = 3,
    Unknown = 4,  // no GPU chosen yet
};

// The kind of the physical device, as the driver reports it (Vulkan's values).
enum class EGpuDeviceType : uint32_t {
    Other = 0,
    IntegratedGpu = 1,
    DiscreteGpu = 2,
    VirtualGpu = 3,
    Cpu = 4,
};

// Properties of the memory a buffer lives in (Vulkan's bits).
enum class EMemoryProperty : uint32_t {
    None = 0,
    DeviceLocal = 1,
    HostVisible = 2,
    HostCoherent = 4,  // host writes and device writes are seen without flush or invalidate
};
QEL_GPU_FLAG_OPERATORS(EMemoryProperty)

enum class EDeviceFeature : uint32_t {
    None = 0,
    RayTracing = 1,
    ExternalMemory = 2,
    DebugLayer = 4,
    VideoEncode = 8,
    // Multisampled colour and depth targets of that many samples.
    Msaa2x = 16,
    Msaa4x = 32,
    Msaa8x = 64,
};
QEL_GPU_FLAG_OPERATORS(EDeviceFeature)

// What one device can hold, as the engine uses it; all zero without a device.
struct DeviceLimits {
    uint64_t maxStorageBufferBytes = 0;  // bytes one storage-buffer binding may cover
    uint64_t maxBufferBytes = 0;         // bytes of one buffer (and of its memory allocation)
    // Elements of each bindless array: the 2D, 3D and cube texture tables each
    // hold bindlessTextures, the sampler table bindlessSamplers.
    uint32_t bindlessTextures = 0;
    uint32_t bindlessSamplers = 0;
    // Compute work groups: invocations of one group, and its extent along x, y and z.
    uint32_t maxComputeWorkGroupInvocations = 0;
    uint32_t maxComputeWorkGroupSize[3] = {};
};

// The queue kind of a command queue or command buffer.
enum class ECommandBufferType : uint32_t {
    Graphics = 0,
    VideoEncode = 1,
};

enum class EPrimitiveTopology : uint32_t {
    Points = 0,
    Lines = 1,
    Triangles = 2,
};

}  // namespace qel
