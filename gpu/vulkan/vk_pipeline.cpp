// Pipelines and the reflection that gives each its name-to-binding map.
#include "gpu/vulkan/vk_pipeline.h"

#include <spirv_cross/spirv_cross_c.h>

#include <cstring>

#include "core/heap_faults.h"
#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_scratch.h"

namespace qel::vk_backend {

namespace {

// Stage masks given to every binding and to the push-constant range of a layout. A binding is
// visible to all stages of its pipeline kind, whichever stage actually reads it.
constexpr VkShaderStageFlags kComputeStages = VK_SHADER_STAGE_COMPUTE_BIT;
constexpr VkShaderStageFlags kGraphicsStages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
constexpr VkShaderStageFlags kRayTracingStages =
    VK_SHADER_STAGE_RAYGEN_BIT_KHR | VK_SHADER_STAGE_MISS_BIT_KHR | VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR;
// Size in bytes of the one push-constant range, starting at offset 0, that every layout made here
// declares. For example, 64 bytes holds one 4x4 matrix of 32-bit floats.
constexpr uint32_t kPushConstantBytes = 64;
// Marks a shader-group slot as holding no shader.
constexpr uint32_t kNoShader = VK_SHADER_UNUSED_KHR;

// Name used in log lines. A null program logs as an empty name.
const char* program_name(const ShaderCode* code) { return code ? code->name.c_str() : ""; }

// Null, logged, when the module could not be made.
VkShaderModule create_module(VulkanDevice* device, const ShaderCode* code) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // A null program gives size 0 and a null pointer. The size test below fails first, so pCode[0]
    // is never read for it.
    info.codeSize = code ? code->code.size() : 0;
    info.pCode = code ? reinterpret_cast<const uint32_t*>(code->code.data()) : nullptr;
    // Only SPIR-V reaches the driver: anything else is refused here.
    const bool spirv = info.codeSize >= 20 && info.codeSize % 4 == 0 && info.pCode[0] == 0x07230203u;
    // The check needs at least the five-word (20-byte) header, a whole number of 32-bit words and
    // the expected first word. For example, a 22-byte blob is refused on its size alone.
    if (!spirv) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create the shader module of %s: the program is not SPIR-V.",
                      program_name(code));
        return VK_NULL_HANDLE;
    }
    VkShaderModule module = VK_NULL_HANDLE;
    // The handle is returned only on success, so callers see either a made module or null.
    const VkResult result = vkCreateShaderModule(device->device, &info, allocation_callbacks(), &module);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create the shader module of %s (VkResult %d).", program_name(code),
                      result);
        return VK_NULL_HANDLE;
    }
    return module;
}

// Null modules are skipped, so destroy paths can pass stages that were never made.
void destroy_module(VulkanDevice* device, VkShaderModule module) {
    if (module) vkDestroyShaderModule(device->device, module, allocation_callbacks());
}

// Entry-point name for a stage. A null program gives an empty name.
const char* entry_point(const ShaderCode* code) { return code ? code->entryPoint.c_str() : ""; }

// A null program counts as reflected and adds nothing, so an absent stage does not fail its
// pipeline. Otherwise its bindings merge into the shared map, and a later stage overwrites an
// entry of the same name.
bool reflect(const ShaderCode* code, ShaderBindingMap& map) {
    return !code || reflect_shader_bindings(code->code.data(), code->code.size(), map);
}

// Destroys every pool and empties the list, so a second call does nothing.
void destroy_pools(PipelineDescriptors& descriptors) {
    for (DescriptorPool* pool : descriptors.pools) destroy_descriptor_pool(pool);
    descriptors.pools.clear();
}

// False, logged, when the pool could not be made or kept.
bool add_first_pool(VulkanDevice* device, PipelineLayout* layout, PipelineDescriptors& descriptors,
                    const char* name) {
    DescriptorPool* pool = create_descriptor_pool(device, layout);
    if (!pool) return false;
    // If the list cannot grow, the pool is destroyed here so that it is not lost.
    if (descriptors.pools.push_back(pool)) return true;
    QEL_LOG_ERROR("Vulkan API", "Out of memory: no room to keep the descriptor pool of the pipeline %s.", name);
    destroy_descriptor_pool(pool);
    return false;
}

// The record is built with the graphics allocator and is handed that allocator, so the destroy
// functions can free it through record->allocator. The device is set only when construction
// succeeded.
template <typename T>
T* make_record(VulkanDevice* device) {
    Allocator* allocator = GraphicsAPI::get_allocator();
    T* record = allocator->make_new<T>(allocator);
    if (record) record->device = device;
    return record;
}

}  // namespace

// ---- reflection --------------------------------------------------------

bool reflect_shader_bindings(const uint8_t* spirv, uint64_t size, ShaderBindingMap& map) {
    // Success is reported with nothing added when no context can be made, and also, after an
    // assert, when the SPIR-V cannot be parsed. False comes only when the map cannot take an
    // entry, which callers log as out of memory.
    spvc_context context = nullptr;
    if (spvc_context_create(&context) != SPVC_SUCCESS) return true;
    spvc_parsed_ir ir = nullptr;
    spvc_compiler compiler = nullptr;
    spvc_resources resources = nullptr;
    // The size must be a whole number of 32-bit words, and the parser takes the word count (1024
    // bytes become 256 words). The compiler takes ownership of the IR, so destroying the context
    // releases all reflection memory.
    if (!spirv || size < 4 || size % 4 != 0 ||
        spvc_context_parse_spirv(context, reinterpret_cast<const SpvId*>(spirv), size / 4, &ir) != SPVC_SUCCESS ||
        spvc_context_create_compiler(context, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &compiler) !=
            SPVC_SUCCESS ||
        spvc_compiler_create_shader_resources(compiler, &resources) != SPVC_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failed to reflect the shader bindings.");
        spvc_context_destroy(context);
        return true;
    }

    // Resource lists read, each tied to the binding kind recorded for its entries. Resource types
    // not listed here, such as combined image samplers, get no entry.
    static const struct {
        spvc_resource_type list;
        EShaderBindingType kind;
    } kLists[] = {
        {SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, EShaderBindingType::ConstantBuffer},
        {SPVC_RESOURCE_TYPE_STORAGE_IMAGE, EShaderBindingType::StorageImage},
        {SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, EShaderBindingType::SampledImage},
        {SPVC_RESOURCE_TYPE_STORAGE_BUFFER, EShaderBindingType::StorageBuffer},
        {SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS, EShaderBindingType::Sampler},
        {SPVC_RESOURCE_TYPE_ACCELERATION_STRUCTURE, EShaderBindingType::AccelerationStructure},
    };
    for (const auto& list : kLists) {
        const spvc_reflected_resource* items = nullptr;
        size_t count = 0;
        spvc_resources_get_resource_list_for_type(resources, list.list, &items, &count);
        for (size_t i = 0; i < count; ++i) {
            // An unnamed resource is keyed by the empty string, so several such resources share
            // one entry and the last one written wins.
            const char* key = items[i].name ? items[i].name : "";
            // For example, a ten-character block type name keeps its last five characters as the
            // key, and a four-character name becomes the empty key.
            if (list.kind == EShaderBindingType::ConstantBuffer) {
                // A constant block is known by its type name minus a five-character prefix.
                key = std::strlen(key) >= 5 ? key + 5 : "";
            } else if (list.kind == EShaderBindingType::StorageBuffer) {
                // This reflection names storage blocks by their type; the bound
                // name is the instance's.
                const char* instance = spvc_compiler_get_name(compiler, items[i].id);
                // An instance without a name leaves the type name as the key.
                if (instance && instance[0]) key = instance;
            }
            // A missing decoration reads as 0, so an undecorated resource lands at set 0, binding
            // 0.
            const uint32_t set = spvc_compiler_get_decoration(compiler, items[i].id, SpvDecorationDescriptorSet);
            const uint32_t binding = spvc_compiler_get_decoration(compiler, items[i].id, SpvDecorationBinding);
            spvc_type type = spvc_compiler_get_type_handle(compiler, items[i].type_id);
            // Any array dimension, sized or runtime, marks the binding as an array. The layout
            // later sizes such a binding to the device's bindless limit, not to the declared
            // length.
            const bool array = spvc_type_get_num_array_dimensions(type) > 0;
            // A name already present is overwritten, so one name across several stages yields a
            // single binding taken from the stage reflected last.
            ShaderBinding* slot = map.find_or_insert(key);
            // The context is destroyed before returning, since it holds all reflection state.
            if (!slot) {
                spvc_context_destroy(context);
                return false;
            }
            *slot = make_shader_binding(list.kind, set, binding, array);
        }
    }
    spvc_context_destroy(context);
    return true;
}

// ---- layouts and descriptor pools --------------------------------------

uint32_t binding_descriptor_count(const VulkanDevice* device, ShaderBinding binding) {
    // A plain binding takes one descriptor. An array takes the device's sampler limit for samplers
    // and the texture limit for every other kind. A limit of 0 falls back to 1, so no binding is
    // declared empty; a texture array with bindlessTextures 4096 counts 4096.
    if (!binding_is_array(binding)) return 1;
    const uint32_t n = binding_kind(binding) == EShaderBindingType::Sampler ? device->limits.bindlessSamplers
                                                                             : device->limits.bindlessTextures;
    return n ? n : 1;
}

namespace {

// Logs out of memory, frees whatever the layout already holds and returns null, so each failure
// below is a single return.
PipelineLayout* no_layout(PipelineLayout* layout, const char* name) {
    QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the layout of the pipeline %s.", name);
    destroy_pipeline_layout(layout);
    return nullptr;
}

}  // namespace

// Works in three passes: size the sets and their binding slots, place each binding and total its
// descriptors per kind, then make one set layout per set and a pipeline layout over all of them.
// Any failure frees everything made so far and returns null.
PipelineLayout* create_pipeline_layout(VulkanDevice* device, const ShaderBindingMap& map, VkShaderStageFlags stages,
                                       const char* name) {
    Allocator* allocator = GraphicsAPI::get_allocator();
    PipelineLayout* layout = allocator->make_new<PipelineLayout>(allocator);
    if (!layout) return no_layout(nullptr, name);
    layout->device = device;

    // The first pass only grows the lists, up to the highest set and binding used, with gaps
    // filled by empty bindings. Entries at (set 0, binding 2) and (set 2, binding 0) make three
    // sets: set 0 with three slots, set 1 with none and set 2 with one.
    for (const auto& entry : map) {
        const uint32_t set = binding_set(entry.value);
        const uint32_t binding = binding_number(entry.value);
        while (layout->sets.size() < set + 1) {
            if (!layout->sets.emplace_back()) return no_layout(layout, name);
        }
        Vector<ShaderBinding>& slots = layout->sets[set].bindings;
        while (slots.size() < binding + 1) {
            if (!slots.push_back(kEmptyShaderBinding)) return no_layout(layout, name);
        }
    }
    // The second pass writes each binding into its slot and adds its descriptor count to its set's
    // per-kind totals. create_descriptor_pool sums these totals to size a pool.
    for (const auto& entry : map) {
        PipelineSetContents& set = layout->sets[binding_set(entry.value)];
        set.bindings[binding_number(entry.value)] = entry.value;
        set.descriptorCounts[uint32_t(binding_kind(entry.value))] += binding_descriptor_count(device, entry.value);
    }

    // Empty slots are skipped, so the Vulkan array holds count packed entries, each keeping its
    // own binding number. A set with no bindings still gets a zero-binding layout, which keeps
    // setLayouts indexed by set number.
    for (PipelineSetContents& set : layout->sets) {
        ScratchArray<VkDescriptorSetLayoutBinding> bindings(set.bindings.size());
        ScratchArray<VkDescriptorBindingFlags> flags(set.bindings.size());
        // A size other than the one requested is taken as out of memory.
        if (bindings.size() != set.bindings.size() || flags.size() != set.bindings.size())
            return no_layout(layout, name);
        uint32_t count = 0;
        bool anyArray = false;
        for (uint32_t b = 0; b < set.bindings.size(); ++b) {
            const ShaderBinding value = set.bindings[b];
            if (binding_kind(value) == EShaderBindingType::Empty) continue;
            VkDescriptorSetLayoutBinding& out = bindings[count];
            out.binding = b;
            out.descriptorType = to_vk_descriptor_type(value);
            out.descriptorCount = binding_descriptor_count(device, value);
            out.stageFlags = stages;
            // Arrays are filled only as far as the scene needs.
            flags[count] = binding_is_array(value) ? VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT : 0;
            // anyArray decides whether the flags chain is attached at all. A set without arrays is
            // created with no binding flags.
            anyArray = anyArray || binding_is_array(value);
            ++count;
        }
        VkDescriptorSetLayoutBindingFlagsCreateInfo flagInfo{};
        flagInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO;
        flagInfo.bindingCount = count;
        flagInfo.pBindingFlags = flags.data();
        VkDescriptorSetLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        // The flags hold one entry per packed binding, matching bindingCount.
        info.pNext = anyArray ? &flagInfo : nullptr;
        info.bindingCount = count;
        info.pBindings = bindings.data();
        VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
        const VkResult result = vkCreateDescriptorSetLayout(device->device, &info, allocation_callbacks(), &setLayout);
        if (result != VK_SUCCESS) {
            // The set index logged is the number of set layouts already made, which is the index
            // of the set that failed.
            QEL_LOG_ERROR("Vulkan API", "Failed to create the layout of descriptor set %u of the pipeline %s (VkResult %d).",
                          layout->setLayouts.size(), name, result);
            destroy_pipeline_layout(layout);
            return nullptr;
        }
        // A set layout that cannot be kept is destroyed here, since destroy_pipeline_layout frees
        // only those held in setLayouts.
        if (!layout->setLayouts.push_back(setLayout)) {
            vkDestroyDescriptorSetLayout(device->device, setLayout, allocation_callbacks());
            return no_layout(layout, name);
        }
    }

    // One push-constant range starting at offset 0, visible to all stages of the pipeline.
    VkPushConstantRange range{stages, 0, kPushConstantBytes};
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = layout->setLayouts.size();
    info.pSetLayouts = layout->setLayouts.data();
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    // The software device writes through its layout when the layout's memory could not be had.
    const heap_faults::FragileDriverCall unchecked(0);
    const VkResult result = vkCreatePipelineLayout(device->device, &info, allocation_callbacks(), &layout->layout);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create the layout of the pipeline %s (VkResult %d).", name, result);
        // The handle is cleared so that destroy_pipeline_layout does not destroy whatever the
        // failed call left in it.
        layout->layout = VK_NULL_HANDLE;
        destroy_pipeline_layout(layout);
        return nullptr;
    }
    return layout;
}

// Destroys the pipeline layout first, then each set layout, skipping null handles left by failed
// steps. It reads layout->device, which create_pipeline_layout sets before any path that reaches
// here with a record.
void destroy_pipeline_layout(PipelineLayout* layout) {
    if (!layout) return;
    VkDevice device = layout->device->device;
    if (layout->layout) vkDestroyPipelineLayout(device, layout->layout, allocation_callbacks());
    for (VkDescriptorSetLayout setLayout : layout->setLayouts)
        if (setLayout) vkDestroyDescriptorSetLayout(device, setLayout, allocation_callbacks());
    layout->allocator->make_delete(layout);
}

// Sizes a pool from the layout's per-kind descriptor totals and allocates one set per set layout
// in a single call. The per-set written lists start at zero, one entry per binding slot.
DescriptorPool* create_descriptor_pool(VulkanDevice* device, const PipelineLayout* layout) {
    Allocator* allocator = GraphicsAPI::get_allocator();
    DescriptorPool* pool = allocator->make_new<DescriptorPool>(allocator);
    if (!pool) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for a descriptor pool record.");
        return nullptr;
    }
    pool->device = device;
    const uint32_t setCount = layout->setLayouts.size();
    // lists turns false at the first failed resize, which also stops the loop.
    bool lists = pool->sets.resize(setCount) && pool->written.resize(setCount);
    for (uint32_t s = 0; lists && s < setCount; ++s) {
        Vector<uint32_t>& written = pool->written[s];
        lists = written.resize(layout->sets[s].bindings.size());
        for (uint32_t& w : written) w = 0;
    }
    if (!lists) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the lists of a descriptor pool of %u sets.", setCount);
        destroy_descriptor_pool(pool);
        return nullptr;
    }

    VkDescriptorPoolSize sizes[kShaderBindingTypeCount];
    uint32_t sizeCount = 0;
    for (uint32_t kind = 0; kind < kShaderBindingTypeCount; ++kind) {
        // A device without ray tracing knows no acceleration-structure descriptors.
        if (kind == uint32_t(EShaderBindingType::AccelerationStructure) &&
            !(device->features & uint32_t(EDeviceFeature::RayTracing)))
            continue;
        // Totals are summed across all sets, and a kind that no binding uses still gets 1 because
        // pool sizes must be non-zero. For example, sets holding 3 and 0 storage buffers give 3,
        // and no storage buffers at all gives 1.
        uint32_t count = 0;
        for (const PipelineSetContents& set : layout->sets) count += set.descriptorCounts[kind];
        sizes[sizeCount].type = to_vk_descriptor_type(kind);
        sizes[sizeCount].descriptorCount = count ? count : 1;
        ++sizeCount;
    }
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // FREE_DESCRIPTOR_SET lets destroy_descriptor_pool free the sets explicitly before destroying
    // the pool.
    info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    // maxSets must be non-zero, so a layout without sets still makes a one-set pool.
    info.maxSets = setCount ? setCount : 1;
    info.poolSizeCount = sizeCount;
    info.pPoolSizes = sizes;
    // A pool without its sets would have descriptors written and copied into
    // sets that do not exist: nothing is handed out.
    VkResult result = injected_result(EVkCall::CreateDescriptorPool);
    if (result == VK_SUCCESS) result = vkCreateDescriptorPool(device->device, &info, allocation_callbacks(), &pool->pool);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create a descriptor pool for %u sets (VkResult %d).", setCount, result);
        // Clearing the handle keeps destroy_descriptor_pool away from anything a failed call left
        // behind.
        pool->pool = VK_NULL_HANDLE;
        destroy_descriptor_pool(pool);
        return nullptr;
    }
    // With no sets there is nothing to allocate, and the empty pool is returned.
    if (setCount == 0) return pool;
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = pool->pool;
    alloc.descriptorSetCount = setCount;
    alloc.pSetLayouts = layout->setLayouts.data();
    result = injected_result(EVkCall::AllocateDescriptorSets);
    if (result == VK_SUCCESS) result = vkAllocateDescriptorSets(device->device, &alloc, pool->sets.data());
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to allocate %u descriptor sets (VkResult %d).", setCount, result);
        // The sets are cleared so that destroy_descriptor_pool treats them as unallocated and
        // skips vkFreeDescriptorSets.
        for (VkDescriptorSet& set : pool->sets) set = VK_NULL_HANDLE;
        destroy_descriptor_pool(pool);
        return nullptr;
    }
    return pool;
}

void destroy_descriptor_pool(DescriptorPool* pool) {
    if (!pool) return;
    VkDevice device = pool->device->device;
    if (pool->pool) {
        // Only the first set is checked, because the sets are allocated and cleared all together.
        bool allocated = pool->sets.size() > 0 && pool->sets[0] != VK_NULL_HANDLE;
        if (allocated) vkFreeDescriptorSets(device, pool->pool, pool->sets.size(), pool->sets.data());
        vkDestroyDescriptorPool(device, pool->pool, allocation_callbacks());
    }
    pool->allocator->make_delete(pool);
}

// ---- compute -----------------------------------------------------------

ComputeShader* create_compute_shader(VulkanDevice* device, const ShaderCode* code) {
    ComputeShader* shader = make_record<ComputeShader>(device);
    if (!shader) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the compute pipeline %s.", program_name(code));
        return nullptr;
    }
    // The live count rises once the record exists, and destroy_compute_shader lowers it. Every
    // failure below therefore goes through that destroy, which keeps the count balanced.
    device->liveComputeShaders.fetch_add(1);
    // Every step below logs its own failure; a pipeline missing any part is none.
    if (!reflect(code, shader->bindings)) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the bindings of the compute pipeline %s.",
                      program_name(code));
        destroy_compute_shader(shader);
        return nullptr;
    }
    // The layout is made before the module. A failure leaves the later members null, and
    // destroy_compute_shader skips them.
    if (!(shader->layout = create_pipeline_layout(device, shader->bindings, kComputeStages, program_name(code))) ||
        !(shader->module = create_module(device, code))) {
        destroy_compute_shader(shader);
        return nullptr;
    }

    VkComputePipelineCreateInfo info{};

    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = shader->module;
    info.stage.pName = entry_point(code);
    info.layout = shader->layout->layout;
    const VkResult result =
        vkCreateComputePipelines(device->device, VK_NULL_HANDLE, 1, &info, allocation_callbacks(), &shader->pipeline);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create the compute pipeline %s (VkResult %d).", program_name(code),
                      result);
        shader->pipeline = VK_NULL_HANDLE;
        destroy_compute_shader(shader);
        return nullptr;
    }
    // The pipeline is named for debug tools once it exists. Its first descriptor pool is made
    // last.
    set_object_name(device, uint64_t(shader->pipeline), VK_OBJECT_TYPE_PIPELINE, program_name(code));
    if (!add_first_pool(device, shader->layout, shader->descriptors, program_name(code))) {
        destroy_compute_shader(shader);
        return nullptr;
    }
    return shader;
}

// Frees pools, module, bindings and layout, then the pipeline. Each step tolerates members that a
// failed create left null.
void destroy_compute_shader(ComputeShader* shader) {
    if (!shader) return;
    VulkanDevice* device = shader->device;
    destroy_pools(shader->descriptors);
    destroy_module(device, shader->module);
    shader->bindings.clear();
    destroy_pipeline_layout(shader->layout);
    if (shader->pipeline) vkDestroyPipeline(device->device, shader->pipeline, allocation_callbacks());
    device->liveComputeShaders.fetch_sub(1);
    shader->allocator->make_delete(shader);
}

// ---- graphics ----------------------------------------------------------

namespace {

// Null, logged, when the driver could not make it.
VkPipeline build_graphics_pipeline(GraphicsPipeline* pipeline, VkSampleCountFlagBits samples, const char* name) {
    VulkanDevice* device = pipeline->device;
    const GraphicsPipelineDesc& d = pipeline->desc;
    VkPipelineShaderStageCreateInfo stages[2] = {};
    stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = pipeline->vertexModule;
    stages[0].pName = pipeline->vertexEntry.c_str();
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = pipeline->fragmentModule;
    stages[1].pName = pipeline->fragmentEntry.c_str();

    // No vertex buffers or attributes are declared.
    VkPipelineVertexInputStateCreateInfo vertexInput{};

    vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    // Any topology other than Triangles becomes a line list. Topology is also listed as dynamic
    // state below.
    assembly.topology = d.topology == EPrimitiveTopology::Triangles ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST
                                                                    : VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Viewport and scissor counts are fixed at one, and their values are dynamic, supplied when
    // drawing.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Only cullMode 2 culls back faces; any other value culls nothing.
    raster.cullMode = d.cullMode == 2 ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // The sample count fixed here is also listed as dynamic rasterization samples below.
    multisample.rasterizationSamples = samples;

    VkPipelineDepthStencilStateCreateInfo depth{};

    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    // Without a depth test the depth state stays zeroed, so depth writes stay off whatever
    // depthWrite holds.
    if (d.depthTest) {
        depth.depthTestEnable = VK_TRUE;
        depth.depthWriteEnable = d.depthWrite ? VK_TRUE : VK_FALSE;
        depth.depthCompareOp = to_vk_compare_op(d.depthCompare);
    }
    // Only the front-face stencil state is filled in; back-face state stays zeroed.
    if (d.stencilTest) {
        depth.stencilTestEnable = VK_TRUE;
        depth.front.failOp = VK_STENCIL_OP_KEEP;
        depth.front.passOp = to_vk_stencil_op(d.stencilPassOp);
        depth.front.depthFailOp = VK_STENCIL_OP_KEEP;
        depth.front.compareOp = to_vk_stencil_compare_op(d.stencilCompare);
        depth.front.compareMask = d.stencilCompareMask;
        depth.front.writeMask = d.stencilWriteMask;
        depth.front.reference = d.stencilReference;
    }

    // At most 8 colour targets are used. For example, targetCount 10 builds 8 attachments and
    // reads only colorFormats[0] to [7].
    const uint32_t targetCount = d.targetCount < 8 ? d.targetCount : 8;
    ScratchArray<VkPipelineColorBlendAttachmentState> attachments(targetCount);
    ScratchArray<VkFormat> colorFormats(targetCount);
    for (uint32_t i = 0; i < targetCount; ++i) {
        VkPipelineColorBlendAttachmentState& a = attachments[i];
        a.blendEnable = d.blendEnable ? VK_TRUE : VK_FALSE;
        a.srcColorBlendFactor = to_vk_blend_factor(d.colorSrcFactor);
        a.dstColorBlendFactor = to_vk_blend_factor(d.colorDstFactor);
        a.colorBlendOp = to_vk_blend_op(d.colorOp);
        a.srcAlphaBlendFactor = to_vk_blend_factor(d.alphaSrcFactor);
        a.dstAlphaBlendFactor = to_vk_blend_factor(d.alphaDstFactor);
        a.alphaBlendOp = to_vk_blend_op(d.alphaOp);
        // 0xF enables writes to all four channels, R, G, B and A.
        a.colorWriteMask = 0xF;
        colorFormats[i] = to_vk_format(d.colorFormats[i]);
    }
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = targetCount;
    blend.pAttachments = attachments.data();

    const VkDynamicState dynamicStates[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                            VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, VK_DYNAMIC_STATE_POLYGON_MODE_EXT,
                                            VK_DYNAMIC_STATE_RASTERIZATION_SAMPLES_EXT};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    // This count must match the five entries of dynamicStates.
    dynamic.dynamicStateCount = 5;
    dynamic.pDynamicStates = dynamicStates;

    // With dynamic rendering the pipeline names its attachment formats instead of a render pass.
    VkPipelineRenderingCreateInfo rendering{};

    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    rendering.colorAttachmentCount = targetCount;
    rendering.pColorAttachmentFormats = colorFormats.data();
    rendering.depthAttachmentFormat = d.depthTest ? to_vk_format(d.depthFormat) : VK_FORMAT_UNDEFINED;
    // The stencil attachment uses depthFormat as well, so a stencil test expects a format that
    // carries stencil.
    rendering.stencilAttachmentFormat = d.stencilTest ? to_vk_format(d.depthFormat) : VK_FORMAT_UNDEFINED;

    VkGraphicsPipelineCreateInfo info{};

    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = pipeline->layout->layout;
    VkPipeline made = VK_NULL_HANDLE;
    // No pipeline cache is passed, so each build compiles from the modules.
    const VkResult result =
        vkCreateGraphicsPipelines(device->device, VK_NULL_HANDLE, 1, &info, allocation_callbacks(), &made);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create the graphics pipeline %s for %u samples (VkResult %d).", name,
                      uint32_t(samples), result);
        return VK_NULL_HANDLE;
    }
    return made;
}

}  // namespace

// Reflects both stages into one binding map and copies their entry names. It then makes the
// layout, both modules and the one-sample pipeline, plus a descriptor pool when any set exists. A
// failure at any step destroys the record.
GraphicsPipeline* create_graphics_pipeline(VulkanDevice* device, const GraphicsPipelineDesc* desc,
                                           const ShaderCode* vertex, const ShaderCode* fragment) {
    GraphicsPipeline* pipeline = make_record<GraphicsPipeline>(device);
    if (!pipeline) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the graphics pipeline %s.", program_name(vertex));
        return nullptr;
    }
    device->liveGraphicsPipelines.fetch_add(1);
    // Without a desc, the record keeps its default description.
    if (desc) pipeline->desc = *desc;
    const char* name = program_name(vertex);
    // Every step below logs its own failure; a pipeline missing any part is none.
    if (!reflect(vertex, pipeline->bindings) || !reflect(fragment, pipeline->bindings) ||
        !pipeline->vertexEntry.assign(entry_point(vertex)) || !pipeline->fragmentEntry.assign(entry_point(fragment))) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the bindings of the graphics pipeline %s.", name);
        destroy_graphics_pipeline(pipeline);
        return nullptr;
    }
    if (!(pipeline->layout = create_pipeline_layout(device, pipeline->bindings, kGraphicsStages, name)) ||
        !(pipeline->vertexModule = create_module(device, vertex)) ||
        !(pipeline->fragmentModule = create_module(device, fragment)) ||
        !(pipeline->pipeline = build_graphics_pipeline(pipeline, VK_SAMPLE_COUNT_1_BIT, name)) ||
        (pipeline->layout->setLayouts.size() > 0 &&
         !add_first_pool(device, pipeline->layout, pipeline->descriptors, name))) {
        destroy_graphics_pipeline(pipeline);
        return nullptr;
    }
    set_object_name(device, uint64_t(pipeline->pipeline), VK_OBJECT_TYPE_PIPELINE, program_name(vertex));
    return pipeline;
}

// Values of 0 and of 4 or more, or a pipeline with no base, return the base pipeline. Values 1 to
// 3 return a variant built on first request and cached in multisampled[index]. For example, a
// value of 2 builds its variant once and returns the stored one afterwards.
VkPipeline graphics_pipeline_for(GraphicsPipeline* pipeline, ESampleCount samples) {
    const uint32_t index = uint32_t(samples);
    if (index == 0 || index >= 4 || !pipeline->pipeline) return pipeline->pipeline;
    // Null, logged, when the variant could not be made: the draw is refused,
    // and the next one tries again.
    if (!pipeline->multisampled[index])
        pipeline->multisampled[index] =
            build_graphics_pipeline(pipeline, to_vk_sample_count(samples), "(multisampled variant)");
    return pipeline->multisampled[index];
}

// The multisampled variants are destroyed along with the base, skipping slots that are still null.
void destroy_graphics_pipeline(GraphicsPipeline* pipeline) {
    if (!pipeline) return;
    VulkanDevice* device = pipeline->device;
    destroy_module(device, pipeline->vertexModule);
    destroy_module(device, pipeline->fragmentModule);
    destroy_pipeline_layout(pipeline->layout);
    pipeline->bindings.clear();
    destroy_pools(pipeline->descriptors);
    if (pipeline->pipeline) vkDestroyPipeline(device->device, pipeline->pipeline, allocation_callbacks());
    for (VkPipeline variant : pipeline->multisampled)
        if (variant) vkDestroyPipeline(device->device, variant, allocation_callbacks());
    device->liveGraphicsPipelines.fetch_sub(1);
    pipeline->allocator->make_delete(pipeline);
}

// ---- ray tracing -------------------------------------------------------

void compute_sbt_regions(uint64_t address, uint32_t base_alignment, uint32_t aligned_handle_size,
                         VkStridedDeviceAddressRegionKHR regions[4]) {
    // A base alignment of 0 is treated as 1. The start rounds address up to a multiple of b, and
    // raygen, miss and hit follow b apart, each one handle wide; the callable region has size 0.
    // With address 1000, b 64 and handle 32: start 1024, miss 1088, hit 1152.
    const uint64_t b = base_alignment ? base_alignment : 1;
    const uint64_t start = (address + b - 1) / b * b;
    regions[0] = {start, aligned_handle_size, aligned_handle_size};
    regions[1] = {start + b, aligned_handle_size, aligned_handle_size};
    regions[2] = {start + 2 * b, aligned_handle_size, aligned_handle_size};
    regions[3] = {start + 2 * b, aligned_handle_size, 0};
}

namespace {

// False, logged, when the table could not be made and filled: a trace
// through a table without the group handles would run whatever it holds.
bool build_shader_binding_table(RTPipeline* pipeline, const char* name) {
    VulkanDevice* device = pipeline->device;
    const uint32_t b = device->rt.shaderGroupBaseAlignment;
    const uint32_t h = device->rt.shaderGroupHandleSize;
    const uint32_t a = device->rt.alignedHandleSize;
    // The table is sized as three base-aligned slots, one per shader group.
    pipeline->shaderBindingTable = create_graphics_buffer(device, 3ull * b, a, EGraphicsBufferType::Upload,
                                                          EGraphicsBufferFlags::ShaderBindingTable, "SBT");
    if (!pipeline->shaderBindingTable) return false;  // logged by the maker
    // Handles arrive packed, h bytes each, in group order: raygen, miss, hit.
    ScratchArray<uint8_t> handles(3 * h);
    if (handles.size() != 3 * h) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the shader group handles of %s.", name);
        return false;
    }
    // Reads the handles of groups 0 to 2, the three groups that create_rt_pipeline builds.
    const VkResult result = device->rt.vkGetRayTracingShaderGroupHandlesKHR(device->device, pipeline->pipeline, 0, 3,
                                                                            handles.size(), handles.data());
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to read the shader group handles of %s (VkResult %d).", name, result);
        return false;
    }
    const uint64_t address = get_buffer_device_address(pipeline->shaderBindingTable);
    // The device address is needed before the copy, because both the regions and the copy offsets
    // depend on it.
    if (address == 0) return false;  // logged by the query
    compute_sbt_regions(address, b, a, pipeline->regions);
    uint8_t* mapped = static_cast<uint8_t*>(map_buffer(pipeline->shaderBindingTable));
    if (!mapped) return false;  // logged by the mapping
    // Each handle goes to the offset of the rounded start within the buffer plus i*b. With the
    // numbers above, the rounded start sits at byte 24, so handle 1 lands at byte 88.
    for (uint32_t i = 0; i < 3; ++i)
        std::memcpy(mapped + (pipeline->regions[0].deviceAddress - address) + uint64_t(i) * b, handles.data() + i * h, h);
    unmap_buffer(pipeline->shaderBindingTable);
    return true;
}

}  // namespace

// Reflects all three stages into one map and checks that the ray tracing entry point exists. It
// then makes the layout and modules, builds the pipeline with raygen, miss and triangle-hit
// groups, and adds the binding table and a pool. Any failure destroys the record.
RTPipeline* create_rt_pipeline(VulkanDevice* device, const ShaderCode* raygen, const ShaderCode* miss,
                               const ShaderCode* hit) {
    RTPipeline* pipeline = make_record<RTPipeline>(device);
    if (!pipeline) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the ray tracing pipeline %s.", program_name(raygen));
        return nullptr;
    }
    device->liveRTPipelines.fetch_add(1);
    const char* name = program_name(raygen);
    // Every step below logs its own failure; a pipeline missing any part is none.
    if (!reflect(raygen, pipeline->bindings) || !reflect(miss, pipeline->bindings) ||
        !reflect(hit, pipeline->bindings)) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the bindings of the ray tracing pipeline %s.", name);
        destroy_rt_pipeline(pipeline);
        return nullptr;
    }
    // Checked before anything is made on the device. The log treats a null entry point as a device
    // that cannot trace rays.
    if (!device->rt.vkCreateRayTracingPipelinesKHR) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create the ray tracing pipeline %s: the device cannot trace rays.",
                      name);
        destroy_rt_pipeline(pipeline);
        return nullptr;
    }
    if (!(pipeline->layout = create_pipeline_layout(device, pipeline->bindings, kRayTracingStages, name)) ||
        !(pipeline->raygenModule = create_module(device, raygen)) ||
        !(pipeline->missModule = create_module(device, miss)) || !(pipeline->hitModule = create_module(device, hit))) {
        destroy_rt_pipeline(pipeline);
        return nullptr;
    }

    VkPipelineShaderStageCreateInfo stages[3] = {};
    const VkShaderStageFlagBits stageBits[3] = {VK_SHADER_STAGE_RAYGEN_BIT_KHR, VK_SHADER_STAGE_MISS_BIT_KHR,
                                                VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR};
    const VkShaderModule modules[3] = {pipeline->raygenModule, pipeline->missModule, pipeline->hitModule};
    const ShaderCode* codes[3] = {raygen, miss, hit};
    for (uint32_t i = 0; i < 3; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = stageBits[i];
        stages[i].module = modules[i];
        stages[i].pName = entry_point(codes[i]);
    }
    // Every group slot starts unused; each group then names its one stage by index into stages.
    VkRayTracingShaderGroupCreateInfoKHR groups[3] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        groups[i].sType = VK_STRUCTURE_TYPE_RAY_TRACING_SHADER_GROUP_CREATE_INFO_KHR;
        groups[i].generalShader = kNoShader;
        groups[i].closestHitShader = kNoShader;
        groups[i].anyHitShader = kNoShader;
        groups[i].intersectionShader = kNoShader;
    }
    groups[0].type = VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR;
    groups[0].generalShader = 0;
    groups[1].type = VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR;
    groups[1].generalShader = 1;
    groups[2].type = VK_RAY_TRACING_SHADER_GROUP_TYPE_TRIANGLES_HIT_GROUP_KHR;
    groups[2].closestHitShader = 2;

    VkRayTracingPipelineCreateInfoKHR info{};

    info.sType = VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_KHR;
    info.stageCount = 3;
    info.pStages = stages;
    info.groupCount = 3;
    info.pGroups = groups;
    // Caps how deeply trace calls may nest within this pipeline.
    info.maxPipelineRayRecursionDepth = 8;
    info.layout = pipeline->layout->layout;
    const VkResult result = device->rt.vkCreateRayTracingPipelinesKHR(
        device->device, VK_NULL_HANDLE, VK_NULL_HANDLE, 1, &info, allocation_callbacks(), &pipeline->pipeline);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create the ray tracing pipeline %s (VkResult %d).", name, result);
        // Cleared so that destroy_rt_pipeline does not destroy an unmade handle.
        pipeline->pipeline = VK_NULL_HANDLE;
        destroy_rt_pipeline(pipeline);
        return nullptr;
    }
    // The group handles only exist for a pipeline that was made.
    if (!build_shader_binding_table(pipeline, name) ||
        !add_first_pool(device, pipeline->layout, pipeline->descriptors, name)) {
        destroy_rt_pipeline(pipeline);
        return nullptr;
    }
    set_object_name(device, uint64_t(pipeline->pipeline), VK_OBJECT_TYPE_PIPELINE, name);
    return pipeline;
}

// Destroys the binding-table buffer only when it was made, then the remaining members as in the
// other destroys, skipping any left null.
void destroy_rt_pipeline(RTPipeline* pipeline) {
    if (!pipeline) return;
    VulkanDevice* device = pipeline->device;
    destroy_pools(pipeline->descriptors);
    if (pipeline->shaderBindingTable) destroy_graphics_buffer(pipeline->shaderBindingTable);
    destroy_module(device, pipeline->raygenModule);
    destroy_module(device, pipeline->missModule);
    destroy_module(device, pipeline->hitModule);
    pipeline->bindings.clear();
    destroy_pipeline_layout(pipeline->layout);
    if (pipeline->pipeline) vkDestroyPipeline(device->device, pipeline->pipeline, allocation_callbacks());
    device->liveRTPipelines.fetch_sub(1);
    pipeline->allocator->make_delete(pipeline);
}

// ---- conversions -------------------------------------------------------

VkDescriptorType to_vk_descriptor_type(ShaderBinding binding) {
    // Empty and any unknown kind assert and return MAX_ENUM.
    switch (binding_kind(binding)) {
        case EShaderBindingType::ConstantBuffer: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        case EShaderBindingType::StorageImage: return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        case EShaderBindingType::SampledImage: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        case EShaderBindingType::StorageBuffer: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        case EShaderBindingType::Sampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
        case EShaderBindingType::AccelerationStructure: return VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
        default: break;
    }
    QEL_ASSERT_MSG("Vulkan API: Unknown binding type");
    return VK_DESCRIPTOR_TYPE_MAX_ENUM;
}

VkBlendFactor to_vk_blend_factor(EBlendFactor factor) {
    // A table rather than a cast, because this order differs from VkBlendFactor: DST_ALPHA comes
    // before DST_COLOR here. For example, value 4 maps to SRC_ALPHA.
    static const VkBlendFactor kFactors[] = {
        VK_BLEND_FACTOR_ZERO,          VK_BLEND_FACTOR_ONE,           VK_BLEND_FACTOR_SRC_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
        VK_BLEND_FACTOR_DST_ALPHA,     VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_DST_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR};
    if (uint32_t(factor) < 10) return kFactors[uint32_t(factor)];
    QEL_ASSERT_MSG("Vulkan API: Unknown Blend Factor.");
    return VK_BLEND_FACTOR_MAX_ENUM;
}

VkBlendOp to_vk_blend_op(EBlendOp op) {
    // A direct cast, so EBlendOp values 0 to 4 must equal VkBlendOp's ADD through MAX.
    if (uint32_t(op) <= 4) return VkBlendOp(op);
    QEL_ASSERT_MSG("Vulkan API: Unknown Blend Operation.");
    return VK_BLEND_OP_MAX_ENUM;
}

VkCompareOp to_vk_compare_op(EDepthTest test) {
    // A direct cast, so EDepthTest values 0 to 7 must match VkCompareOp, from NEVER through
    // ALWAYS.
    if (uint32_t(test) <= 7) return VkCompareOp(test);
    QEL_ASSERT_MSG("Vulkan API: Unknown Depth test.");
    return VK_COMPARE_OP_MAX_ENUM;
}

// The same mapping as the depth test; only the assert message differs.
VkCompareOp to_vk_stencil_compare_op(EDepthTest test) {
    if (uint32_t(test) <= 7) return VkCompareOp(test);
    QEL_ASSERT_MSG("Vulkan API: Unknown Stencil test.");
    return VK_COMPARE_OP_MAX_ENUM;
}

VkStencilOp to_vk_stencil_op(EStencilOp op) {
    // A direct cast, so EStencilOp values 0 to 7 must match VkStencilOp, from KEEP through
    // DECREMENT_AND_WRAP.
    if (uint32_t(op) <= 7) return VkStencilOp(op);
    QEL_ASSERT_MSG("Vulkan API: Unknown Stencil operation.");
    return VK_STENCIL_OP_MAX_ENUM;
}

}  // namespace qel::vk_backend
