#pragma once
// Compute, graphics and ray-tracing pipelines with the name-to-binding maps
// that reflection of their SPIR-V gives, their layouts and descriptor pools.
#include <vulkan/vulkan.h>

#include <cstdint>

#include "core/hash_map.h"
#include "core/string.h"
#include "core/vector.h"
#include "gpu/graphics_pipeline_desc.h"
#include "gpu/shader_code.h"
#include "gpu/vulkan/vk_types.h"

namespace qel {

enum class EShaderBindingType : uint32_t {
    ConstantBuffer = 0,
    StorageImage = 1,
    SampledImage = 2,
    StorageBuffer = 3,
    Sampler = 4,
    AccelerationStructure = 5,
    Empty = 6,
};
inline constexpr uint32_t kShaderBindingTypeCount = 6;

// Bits 0-7 the kind, 8-15 the binding, 16-23 the set, bit 24 the array flag.
using ShaderBinding = uint32_t;
inline constexpr ShaderBinding kEmptyShaderBinding = static_cast<ShaderBinding>(-250);

inline EShaderBindingType binding_kind(ShaderBinding b) { return EShaderBindingType(b & 0xFF); }
inline uint32_t binding_number(ShaderBinding b) { return (b >> 8) & 0xFF; }
inline uint32_t binding_set(ShaderBinding b) { return (b >> 16) & 0xFF; }
inline bool binding_is_array(ShaderBinding b) { return (b >> 24) & 1; }
inline ShaderBinding make_shader_binding(EShaderBindingType kind, uint32_t set, uint32_t binding, bool array) {
    return uint32_t(kind) | (binding & 0xFF) << 8 | (set & 0xFF) << 16 | uint32_t(array) << 24;
}

using ShaderBindingMap = HashMap<String, ShaderBinding>;

struct PipelineSetContents {
    explicit PipelineSetContents(Allocator* a) : allocator(a), bindings(a) {}

    Allocator* allocator;
    Vector<ShaderBinding> bindings;  // by binding number; holes hold kEmptyShaderBinding
    uint32_t descriptorCounts[kShaderBindingTypeCount] = {};
};

struct PipelineLayout {
    explicit PipelineLayout(Allocator* a) : allocator(a), setLayouts(a), sets(a) {}

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    Vector<VkDescriptorSetLayout> setLayouts;  // one per set number, in order
    VkPipelineLayout layout = VK_NULL_HANDLE;
    Vector<PipelineSetContents> sets;
};

struct DescriptorPool {
    explicit DescriptorPool(Allocator* a) : allocator(a), sets(a), written(a) {}

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    Vector<VkDescriptorSet> sets;  // one per set layout, in set order
    // Descriptors written per [set][binding] (array elements from 0), so a
    // fresh pool can take over what the previous one held.
    Vector<Vector<uint32_t>> written;
    uint32_t writtenFrameId = 0xFFFFFFFFu;  // the frame the counts belong to
};

// The descriptor state every pipeline kind carries.
struct PipelineDescriptors {
    explicit PipelineDescriptors(Allocator* a) : pools(a) {}

    uint32_t frameId = 0;  // command-buffer frame of the last acquisition
    uint32_t cursor = 0;   // the pool in use
    Vector<DescriptorPool*> pools;
    // The sets at the cursor are bound by recorded work; a bind must not
    // rewrite them but take the next pool.
    bool cursorRecorded = false;
    // Bindings whose last bind in one recording was refused: their
    // descriptors still hold what was bound before, so the pipeline's work is
    // refused until they are bound again or the recording ends. Keys are
    // set << 16 | binding; past the list's room, refusal lasts the recording.
    static constexpr uint32_t kRefusalRoom = 8;
    const void* refusedIn = nullptr;  // the command buffer, with its frame id
    uint32_t refusedFrameId = 0;
    uint32_t refusedCount = 0;
    uint32_t refused[kRefusalRoom] = {};
    // What was logged of the refusals, so a lasting cause is said once: the
    // refused binds (the cause: operation, binding and kind of fault; and its
    // detail), whether the list was full when one more came, and the refused
    // work. Cleared once a recording ran the pipeline's work with nothing of
    // it refused.
    uint32_t reportedCount = 0;
    uint64_t reportedCause[kRefusalRoom] = {};
    uint64_t reportedDetail[kRefusalRoom] = {};
    bool unlistedReported = false;
    bool workReported = false;
    // The recording whose work of the pipeline ran with no refusal so far; a
    // refusal in a later recording finds the cause cleared in between.
    const void* cleanIn = nullptr;
    uint32_t cleanFrameId = 0;
};

struct ComputeShader {
    explicit ComputeShader(Allocator* a) : allocator(a), bindings(a), descriptors(a) {}

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    VkShaderModule module = VK_NULL_HANDLE;
    ShaderBindingMap bindings;
    PipelineLayout* layout = nullptr;
    VkPipeline pipeline = VK_NULL_HANDLE;
    PipelineDescriptors descriptors;
};

struct GraphicsPipeline {
    explicit GraphicsPipeline(Allocator* a)
        : allocator(a), vertexEntry(a), fragmentEntry(a), bindings(a), descriptors(a) {}

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    GraphicsPipelineDesc desc;
    VkShaderModule vertexModule = VK_NULL_HANDLE;
    VkShaderModule fragmentModule = VK_NULL_HANDLE;
    String vertexEntry;
    String fragmentEntry;
    ShaderBindingMap bindings;
    PipelineLayout* layout = nullptr;
    VkPipeline pipeline = VK_NULL_HANDLE;  // single-sampled
    // The same pipeline made for multisampled targets, by ESampleCount, on
    // first use. The sample count is dynamic state, but validation layers of
    // this generation still compare targets with the pipeline's static count.
    VkPipeline multisampled[4] = {};
    PipelineDescriptors descriptors;
};

struct RTPipeline {
    explicit RTPipeline(Allocator* a) : allocator(a), bindings(a), descriptors(a) {}

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    VkShaderModule raygenModule = VK_NULL_HANDLE;
    VkShaderModule missModule = VK_NULL_HANDLE;
    VkShaderModule hitModule = VK_NULL_HANDLE;
    GraphicsBuffer* shaderBindingTable = nullptr;
    // Ray generation, miss, hit, callable.
    VkStridedDeviceAddressRegionKHR regions[4] = {};
    ShaderBindingMap bindings;
    PipelineLayout* layout = nullptr;
    VkPipeline pipeline = VK_NULL_HANDLE;
    PipelineDescriptors descriptors;
};

namespace vk_backend {

// False when the map could not grow; a module that cannot be reflected is
// logged and adds nothing.
[[nodiscard]] bool reflect_shader_bindings(const uint8_t* spirv, uint64_t size, ShaderBindingMap& map);
// Both null, with one line logged, when their records or what the driver makes
// for them could not be had; `name` names the pipeline in that line.
PipelineLayout* create_pipeline_layout(VulkanDevice* device, const ShaderBindingMap& map, VkShaderStageFlags stages,
                                       const char* name);
void destroy_pipeline_layout(PipelineLayout* layout);
DescriptorPool* create_descriptor_pool(VulkanDevice* device, const PipelineLayout* layout);
void destroy_descriptor_pool(DescriptorPool* pool);

// The pipeline to bind for targets of the given sample count.
VkPipeline graphics_pipeline_for(GraphicsPipeline* pipeline, ESampleCount samples);

// The shader binding table regions for a table buffer at `address`.
void compute_sbt_regions(uint64_t address, uint32_t base_alignment, uint32_t aligned_handle_size,
                         VkStridedDeviceAddressRegionKHR regions[4]);

VkDescriptorType to_vk_descriptor_type(ShaderBinding binding);
// Descriptors a binding holds: 1, or for an array (a bindless table) the
// device's capacity for its kind.
uint32_t binding_descriptor_count(const VulkanDevice* device, ShaderBinding binding);
VkBlendFactor to_vk_blend_factor(EBlendFactor factor);
VkBlendOp to_vk_blend_op(EBlendOp op);
VkCompareOp to_vk_compare_op(EDepthTest test);
VkCompareOp to_vk_stencil_compare_op(EDepthTest test);
VkStencilOp to_vk_stencil_op(EStencilOp op);

}  // namespace vk_backend
}  // namespace qel
