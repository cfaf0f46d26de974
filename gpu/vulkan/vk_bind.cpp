// Binding shader resources by the names reflection found. Every bind writes
// its descriptor at once into the pipeline's current sets; nothing here
// allocates from the heap once the pools of the busiest frame exist.
#include <type_traits>

#include "core/heap_faults.h"
#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_scratch.h"

namespace qel::vk_backend {

namespace {

// The tag every warning and error of this file is logged under.
constexpr const char* kTag = "VulkanAPI";

// What one bind asks write_named to write. The info pointers refer to the caller's locals or
// scratch storage and are read only during that call. `type` stays at its max-enum value when
// `imageByKind` lets the binding choose.
struct Descriptors {
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_MAX_ENUM;
    bool imageByKind = false;  // storage or sampled image, by the binding's kind
    uint32_t count = 1;
    const VkDescriptorImageInfo* images = nullptr;
    const VkDescriptorBufferInfo* buffers = nullptr;
    const void* next = nullptr;
};

// Looks the name up and writes the descriptors; the warning names the
// operation `op`. A descriptor that cannot be written leaves the binding
// refused (see refuse_binding), logged once while the refusal lasts.
template <typename P>
void write_named(CommandBuffer* cmd, P* p, DescriptorPool* pool, const char* name, const char* op,
                 const Descriptors& d) {
    // Holds nothing until find_binding fills it with the reflected set, number and kind of `name`.
    ShaderBinding binding = kEmptyShaderBinding;
    // An unknown name only warns. The pipeline's work is not refused for it, so a name that the
    // program's shaders do not use is harmless.
    if (!find_binding(p->bindings, name, binding)) {
        QEL_LOG_WARNING(kTag, "%s unknown binding %s", op, name);
        return;
    }
    // The binding splits into the set index, which picks one of the pool's sets, and the binding
    // number inside that set.
    const uint32_t set = binding_set(binding);
    const uint32_t number = binding_number(binding);
    // No pool to write into, or a set past the ones the pool holds: the binding is refused as
    // outside the pool and nothing is written.
    if (!pool || set >= pool->sets.size()) {
        // The result of refuse_binding decides whether this refusal is reported, so it is reported
        // once while it lasts. The assertion fires only when a pool exists.
        if (refuse_binding(cmd, p->descriptors, p->bindings, name, op, ERefusal::OutsidePool) && pool)
            QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return;
    }
    // Never past the binding: a table holds what the device gave it.
    uint32_t count = d.count;
    // The number of descriptors the device gave this binding. For example, 300 textures bound to a
    // binding that holds 256 assert and then write only the first 256.
    const uint32_t capacity = binding_descriptor_count(cmd->device, binding);
    if (count > capacity) {
        QEL_ASSERT_MSG("Vulkan API: %u descriptors bound to %s, which holds %u.", count, name, capacity);
        count = capacity;
    }
    // One write with no copies, applied to the set of the current frame at once, not when the work
    // is recorded.
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    // Chains extra data the write needs. Only acceleration structures use it here.
    write.pNext = d.next;
    write.dstSet = pool->sets[set];
    write.dstBinding = number;
    write.descriptorCount = count;
    write.descriptorType = d.type;
    // The same texture call serves both kinds of binding: reflection decides between storage and
    // sampled image, so callers never choose the type.
    if (d.imageByKind)
        write.descriptorType = binding_kind(binding) == EShaderBindingType::StorageImage
                                   ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                   : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    write.pImageInfo = d.images;
    write.pBufferInfo = d.buffers;
    vkUpdateDescriptorSets(cmd->device->device, 1, &write, 0, nullptr);
    // Per set, the number of descriptors written under each binding number.
    Vector<uint32_t>& written = pool->written[set];
    // The count is only ever raised and never lowered. Writing 4 and then 2 leaves 4. A binding
    // number past the vector's end is not recorded.
    if (number < written.size() && written[number] < count) written[number] = count;
    // Reported only after the descriptor is in place, so a refused binding is accepted again only
    // by a write that succeeded.
    accept_binding(cmd, p->descriptors, set, number);
}

// A bind given no resource is refused before anything reads through it, and
// so is the pipeline's work until the binding gets one.
template <typename P>
bool missing(CommandBuffer* cmd, P* p, const void* resource, const char* op, const char* name) {
    // A resource was given: the caller goes on to bind it.
    if (resource) return false;
    // Refused as given no resource. The assertion fires only when refuse_binding reports this
    // refusal.
    if (refuse_binding(cmd, p->descriptors, p->bindings, name, op, ERefusal::NoResource))
        QEL_ASSERT_MSG("Vulkan API: %s refused binding %s to no resource.", op, name);
    // True tells the caller to return before it reads through the null pointer.
    return true;
}

// The same for an array with an element that is no resource.
template <typename P, typename T>
bool missing_element(CommandBuffer* cmd, P* p, T* const* elements, uint32_t count, const char* op,
                     const char* name) {
    // The first null element ends the check. Its index goes with the refusal, so the report names
    // it.
    for (uint32_t i = 0; i < count; ++i) {
        if (elements[i]) continue;
        if (refuse_binding(cmd, p->descriptors, p->bindings, name, op, ERefusal::Element, i))
            QEL_ASSERT_MSG("Vulkan API: %s refused binding %s: element %u is no resource.", op, name, i);
        // One null element refuses the whole table; none of its elements is written.
        return true;
    }
    return false;
}

// A table whose descriptors find no scratch room is refused like one with a
// missing element: a part written would leave the rest as it was.
template <typename P>
bool no_room(CommandBuffer* cmd, P* p, uint32_t made, uint32_t count, const char* op, const char* name) {
    // `made` is the number of scratch entries obtained. Only a full set of `count` lets the write
    // go ahead.
    if (made == count) return false;
    // Here the refusal's detail is the count that found no room, not an element index.
    if (refuse_binding(cmd, p->descriptors, p->bindings, name, op, ERefusal::Element, count))
        QEL_LOG_ERROR(kTag, "%s: out of memory: no room for %u descriptors of %s.", op, count, name);
    return true;
}

// The stage group a bound image's use is declared for, picked at compile time. Any type that is
// neither compute nor graphics counts as ray tracing.
template <typename P>
constexpr EShaderStages pipeline_stages() {
    if constexpr (std::is_same_v<P, ComputeShader>) return EShaderStages::Compute;
    else if constexpr (std::is_same_v<P, GraphicsPipeline>) return EShaderStages::Graphics;
    else return EShaderStages::RayTracing;
}

// A bound image is a declared use of the pipeline's programs: read through a
// sampled binding, read and written through a storage one.
template <typename P>
void require_bound_image(CommandBuffer* cmd, P* p, const char* name, Texture* texture) {
    // A name that is not found leaves `storage` false, so its use is declared as sampled.
    ShaderBinding binding = kEmptyShaderBinding;
    const bool storage = find_binding(p->bindings, name, binding) &&
                         binding_kind(binding) == EShaderBindingType::StorageImage;
    // Declared even when the write that follows is refused, for example for an unknown name.
    require_access(cmd, texture,
                   resource_access(storage ? EResourceUse::StorageWrite : EResourceUse::Sampled, pipeline_stages<P>(),
                                   false));
}

// Push constants are not descriptors: they need no pool and no binding name.
template <typename P>
void set_constants(CommandBuffer* cmd, P* p, VkShaderStageFlags stages, const void* data) {
    // A pipeline that was never made: its work is refused.
    if (!p || !takes_commands(cmd)) return;
    const heap_faults::FragileDriverCall copied(0);  // a failed first request drops it unseen
    // Always pushes 64 bytes from offset 0, so `data` must hold at least 64 bytes. `stages` must
    // match the stages of the layout's push-constant range.
    vkCmdPushConstants(cmd->commandBuffer, p->layout->layout, stages, 0, 64, data);
}

// Binds the whole constant buffer, from offset 0 through `size`, on its GPU buffer.
template <typename P>
void set_cbuffer(CommandBuffer* cmd, P* p, const char* name, ConstantBuffer* cbuffer, const char* op) {
    if (!p || !takes_commands(cmd) || missing(cmd, p, cbuffer, op, name)) return;
    // The sets for the recording's frame. Every null check and refusal check above runs before any
    // set is acquired.
    DescriptorPool* pool = acquire_descriptor_sets(p, cmd->frameId);
    VkDescriptorBufferInfo info{cbuffer->gpu->buffer, 0, cbuffer->size};
    Descriptors d;
    d.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    d.buffers = &info;
    write_named(cmd, p, pool, name, op, d);
}

template <typename P>
void set_buffer(CommandBuffer* cmd, P* p, const char* name, GraphicsBuffer* buffer, uint64_t offset,
                const char* op) {
    // The pool is acquired before the offset check, so a bad offset is refused after the sets
    // exist.
    if (!p || !takes_commands(cmd) || missing(cmd, p, buffer, op, name)) return;
    DescriptorPool* pool = acquire_descriptor_sets(p, cmd->frameId);
    // A non-zero offset describes the rest of the buffer.
    if (offset >= buffer->size) {
        // An offset at or past the end is refused. For a 256-byte buffer, offset 64 binds 192
        // bytes and offset 256 is refused.
        if (refuse_binding(cmd, p->descriptors, p->bindings, name, op, ERefusal::Offset, offset))
            QEL_ASSERT_MSG("Vulkan API: Buffer bind offset %llu outside the buffer of %llu bytes.",
                           static_cast<unsigned long long>(offset), static_cast<unsigned long long>(buffer->size));
        return;
    }
    // The range is whatever is left past the offset, so the shader sees the buffer starting at
    // `offset`.
    VkDescriptorBufferInfo info{buffer->buffer, offset, buffer->size - offset};
    Descriptors d;
    d.type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    d.buffers = &info;
    write_named(cmd, p, pool, name, op, d);
}

template <typename P>
void set_texture(CommandBuffer* cmd, P* p, const char* name, Texture* texture, const char* op) {
    if (!p || !takes_commands(cmd) || missing(cmd, p, texture, op, name)) return;
    DescriptorPool* pool = acquire_descriptor_sets(p, cmd->frameId);
    require_bound_image(cmd, p, name, texture);
    // The descriptor states that the image is in the general layout when the shader reads it.
    VkDescriptorImageInfo info{VK_NULL_HANDLE, texture->view, VK_IMAGE_LAYOUT_GENERAL};
    Descriptors d;
    d.imageByKind = true;
    d.images = &info;
    write_named(cmd, p, pool, name, op, d);
}

template <typename P>
void set_texture_mip(CommandBuffer* cmd, P* p, const char* name, Texture* texture, uint32_t mip,
                     const char* op) {
    // The mip is checked before the pool is acquired, so a refused mip acquires no sets.
    if (!p || !takes_commands(cmd) || missing(cmd, p, texture, op, name)) return;
    // The mip must be below the fixed maximum, below the texture's own mip count and have a view.
    // A texture of 5 mips refuses mip 5.
    if (mip >= kMaxTextureMips || mip >= texture->mips || !texture->mipViews[mip]) {
        // A bad mip warns rather than asserts.
        if (refuse_binding(cmd, p->descriptors, p->bindings, name, op, ERefusal::Mip, mip))
            QEL_LOG_WARNING(kTag, "%s invalid mip for binding %s.", op, name);
        return;
    }
    DescriptorPool* pool = acquire_descriptor_sets(p, cmd->frameId);
    require_bound_image(cmd, p, name, texture);
    // The view of the single mip, so the shader sees only that level.
    VkDescriptorImageInfo info{VK_NULL_HANDLE, texture->mipViews[mip], VK_IMAGE_LAYOUT_GENERAL};
    Descriptors d;
    d.imageByKind = true;
    d.images = &info;
    write_named(cmd, p, pool, name, op, d);
}

template <typename P>
void set_sampler(CommandBuffer* cmd, P* p, const char* name, Sampler* sampler, const char* op) {
    if (!p || !takes_commands(cmd) || missing(cmd, p, sampler, op, name)) return;
    DescriptorPool* pool = acquire_descriptor_sets(p, cmd->frameId);
    // For sampler descriptors Vulkan ignores the image view and layout, so only the sampler handle
    // matters.
    VkDescriptorImageInfo info{sampler->sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    Descriptors d;
    d.type = VK_DESCRIPTOR_TYPE_SAMPLER;
    d.images = &info;
    write_named(cmd, p, pool, name, op, d);
}

template <typename P>
void set_bindless_buffers(CommandBuffer* cmd, P* p, const char* name, GraphicsBuffer** buffers, uint32_t count,
                          const char* op) {
    // A count of 0 returns at once: nothing is written and nothing is refused.
    if (!p || !takes_commands(cmd) || count == 0 || missing_element(cmd, p, buffers, count, op, name)) return;
    DescriptorPool* pool = acquire_descriptor_sets(p, cmd->frameId);
    // Scratch storage may give fewer entries than asked for. no_room checks that on the next line.
    ScratchArray<VkDescriptorBufferInfo> infos(count);
    if (no_room(cmd, p, infos.size(), count, op, name)) return;
    // Each element binds its whole buffer from offset 0.
    for (uint32_t i = 0; i < infos.size(); ++i) infos[i] = {buffers[i]->buffer, 0, buffers[i]->size};
    Descriptors d;
    d.type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    // Taken from the scratch size, which equals `count` once no_room has passed.
    d.count = infos.size();
    d.buffers = infos.data();
    write_named(cmd, p, pool, name, op, d);
}

template <typename P>
void set_bindless_textures(CommandBuffer* cmd, P* p, const char* name, Texture** textures, uint32_t count,
                           const char* op) {
    if (!p || !takes_commands(cmd) || count == 0 || missing_element(cmd, p, textures, count, op, name)) return;
    DescriptorPool* pool = acquire_descriptor_sets(p, cmd->frameId);
    // Every texture's use is declared before the scratch check, so they are declared even when the
    // table is then refused for lack of room.
    for (uint32_t i = 0; i < count; ++i) require_bound_image(cmd, p, name, textures[i]);
    ScratchArray<VkDescriptorImageInfo> infos(count);
    if (no_room(cmd, p, infos.size(), count, op, name)) return;
    // Each element uses its texture's whole view in the general layout, as a single texture bind
    // does.
    for (uint32_t i = 0; i < infos.size(); ++i) infos[i] = {VK_NULL_HANDLE, textures[i]->view, VK_IMAGE_LAYOUT_GENERAL};
    Descriptors d;
    d.imageByKind = true;
    d.count = infos.size();
    d.images = infos.data();
    write_named(cmd, p, pool, name, op, d);
}

template <typename P>
void set_bindless_samplers(CommandBuffer* cmd, P* p, const char* name, Sampler** samplers, uint32_t count,
                           const char* op) {
    if (!p || !takes_commands(cmd) || count == 0 || missing_element(cmd, p, samplers, count, op, name)) return;
    DescriptorPool* pool = acquire_descriptor_sets(p, cmd->frameId);
    ScratchArray<VkDescriptorImageInfo> infos(count);
    if (no_room(cmd, p, infos.size(), count, op, name)) return;
    // Only the sampler handles matter here, as in set_sampler.
    for (uint32_t i = 0; i < infos.size(); ++i) infos[i] = {samplers[i]->sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    Descriptors d;
    d.type = VK_DESCRIPTOR_TYPE_SAMPLER;
    d.count = infos.size();
    d.images = infos.data();
    write_named(cmd, p, pool, name, op, d);
}

template <typename P>
void set_rtas(CommandBuffer* cmd, P* p, const char* name, TLAS* tlas, const char* op) {
    if (!p || !takes_commands(cmd) || missing(cmd, p, tlas, op, name)) return;
    DescriptorPool* pool = acquire_descriptor_sets(p, cmd->frameId);
    // An acceleration structure is not written through image or buffer infos. Its handle travels
    // in this structure, chained to the write through `next`.
    VkWriteDescriptorSetAccelerationStructureKHR as{};
    as.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR;
    as.accelerationStructureCount = 1;
    // Points at the TLAS's own handle field, which outlives the update call.
    as.pAccelerationStructures = &tlas->handle;
    Descriptors d;
    d.type = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    d.next = &as;
    write_named(cmd, p, pool, name, op, d);
}

// The stages each kind of pipeline pushes constants to. They must match the stages its layout
// declared for its push-constant range.
constexpr VkShaderStageFlags kComputeStages = VK_SHADER_STAGE_COMPUTE_BIT;
// Graphics constants reach only the vertex and fragment stages.
constexpr VkShaderStageFlags kGraphicsStages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
// Ray-tracing constants reach the ray generation, closest-hit and miss stages.
constexpr VkShaderStageFlags kRayTracingStages =
    VK_SHADER_STAGE_RAYGEN_BIT_KHR | VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR | VK_SHADER_STAGE_MISS_BIT_KHR;

}  // namespace

// ---- compute -----------------------------------------------------------

void cmdb_set_compute_shader_constants(CommandBuffer* cmd, ComputeShader* shader, const void* data) {
    // The compute entry points forward to the shared templates with the compute stage and the name
    // of the operation for their logs.
    set_constants(cmd, shader, kComputeStages, data);
}
void cmdb_set_compute_shader_cbuffer(CommandBuffer* cmd, ComputeShader* shader, const char* name,
                                     ConstantBuffer* cbuffer) {
    set_cbuffer(cmd, shader, name, cbuffer, "cmdb_set_compute_shader_cbuffer");
}
void cmdb_set_compute_shader_buffer(CommandBuffer* cmd, ComputeShader* shader, const char* name,
                                    GraphicsBuffer* buffer) {
    // Compute buffers always bind from offset 0, so the whole buffer is bound.
    set_buffer(cmd, shader, name, buffer, 0, "cmdb_set_compute_shader_buffer");
}
void cmdb_set_compute_shader_texture(CommandBuffer* cmd, ComputeShader* shader, const char* name, Texture* texture) {
    set_texture(cmd, shader, name, texture, "cmdb_set_compute_shader_texture");
}
void cmdb_set_compute_shader_texture_mip(CommandBuffer* cmd, ComputeShader* shader, const char* name,
                                         Texture* texture, uint32_t mip) {
    set_texture_mip(cmd, shader, name, texture, mip, "cmdb_set_compute_shader_texture_mip");
}
void cmdb_set_compute_shader_render_texture(CommandBuffer* cmd, ComputeShader* shader, const char* name,
                                            RenderTexture* texture) {
    // A render texture is passed where a Texture is taken, so it binds through its view like any
    // other texture.
    set_texture(cmd, shader, name, texture, "cmdb_set_compute_shader_render_texture");
}
void cmdb_set_compute_shader_sampler(CommandBuffer* cmd, ComputeShader* shader, const char* name, Sampler* sampler) {
    set_sampler(cmd, shader, name, sampler, "cmdb_set_compute_shader_sampler");
}
void cmdb_set_compute_shader_bindless_buffers(CommandBuffer* cmd, ComputeShader* shader, const char* name,
                                              GraphicsBuffer** buffers, uint32_t count) {
    set_bindless_buffers(cmd, shader, name, buffers, count, "vk_backend::cmdb_set_compute_shader_bindless_buffers");
}
void cmdb_set_compute_shader_bindless_textures(CommandBuffer* cmd, ComputeShader* shader, const char* name,
                                               Texture** textures, uint32_t count) {
    set_bindless_textures(cmd, shader, name, textures, count,
                          "cmdb_set_compute_shader_bindless_textures");
}
void cmdb_set_compute_shader_bindless_samplers(CommandBuffer* cmd, ComputeShader* shader, const char* name,
                                               Sampler** samplers, uint32_t count) {
    set_bindless_samplers(cmd, shader, name, samplers, count,
                          "cmdb_set_compute_shader_bindless_samplers");
}
void cmdb_set_compute_shader_rtas(CommandBuffer* cmd, ComputeShader* shader, const char* name, TLAS* tlas) {
    set_rtas(cmd, shader, name, tlas, "cmdb_set_compute_shader_rtas");
}

// ---- graphics ----------------------------------------------------------

void cmdb_set_graphics_pipeline_constants(CommandBuffer* cmd, GraphicsPipeline* pipeline, const void* data) {
    // Graphics entry points: the same templates, with the graphics stages and a caller-given
    // buffer offset.
    set_constants(cmd, pipeline, kGraphicsStages, data);
}
void cmdb_set_graphics_pipeline_cbuffer(CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* name,
                                        ConstantBuffer* cbuffer) {
    set_cbuffer(cmd, pipeline, name, cbuffer, "cmdb_set_graphics_pipeline_cbuffer");
}
void cmdb_set_graphics_pipeline_buffer(CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* name,
                                       GraphicsBuffer* buffer, uint64_t offset) {
    // The offset is checked against the buffer's size inside set_buffer.
    set_buffer(cmd, pipeline, name, buffer, offset, "cmdb_set_graphics_pipeline_buffer");
}
void cmdb_set_graphics_pipeline_texture(CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* name,
                                        Texture* texture) {
    set_texture(cmd, pipeline, name, texture, "cmdb_set_graphics_pipeline_texture");
}
void cmdb_set_graphics_pipeline_texture_mip(CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* name,
                                            Texture* texture, uint32_t mip) {
    set_texture_mip(cmd, pipeline, name, texture, mip, "cmdb_set_graphics_pipeline_texture_mip");
}
void cmdb_set_graphics_pipeline_render_texture(CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* name,
                                               RenderTexture* texture) {
    set_texture(cmd, pipeline, name, texture, "cmdb_set_graphics_pipeline_texture");
}
void cmdb_set_graphics_pipeline_sampler(CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* name,
                                        Sampler* sampler) {
    set_sampler(cmd, pipeline, name, sampler, "cmdb_set_graphics_pipeline_sampler");
}
void cmdb_set_graphics_pipeline_bindless_buffers(CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* name,
                                                 GraphicsBuffer** buffers, uint32_t count) {
    set_bindless_buffers(cmd, pipeline, name, buffers, count,
                         "vk_backend::cmdb_set_graphics_pipeline_bindless_buffers");
}
void cmdb_set_graphics_pipeline_bindless_textures(CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* name,
                                                  Texture** textures, uint32_t count) {
    set_bindless_textures(cmd, pipeline, name, textures, count,
                          "cmdb_set_graphics_pipeline_bindless_textures");
}
void cmdb_set_graphics_pipeline_bindless_samplers(CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* name,
                                                  Sampler** samplers, uint32_t count) {
    set_bindless_samplers(cmd, pipeline, name, samplers, count,
                          "cmdb_set_graphics_pipeline_bindless_samplers");
}
void cmdb_set_graphics_pipeline_rtas(CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* name, TLAS* tlas) {
    set_rtas(cmd, pipeline, name, tlas, "cmdb_set_graphics_pipeline_rtas");
}

// ---- ray tracing -------------------------------------------------------

void cmdb_set_rt_pipeline_constants(CommandBuffer* cmd, RTPipeline* pipeline, const void* data) {
    // Ray-tracing entry points: the same templates with the ray-tracing stages.
    set_constants(cmd, pipeline, kRayTracingStages, data);
}
void cmdb_set_rt_pipeline_cbuffer(CommandBuffer* cmd, RTPipeline* pipeline, const char* name,
                                  ConstantBuffer* cbuffer) {
    set_cbuffer(cmd, pipeline, name, cbuffer, "cmdb_set_rt_pipeline_cbuffer");
}
void cmdb_set_rt_pipeline_buffer(CommandBuffer* cmd, RTPipeline* pipeline, const char* name, GraphicsBuffer* buffer,
                                 uint64_t offset) {
    // As for graphics, a non-zero offset binds the rest of the buffer past it.
    set_buffer(cmd, pipeline, name, buffer, offset, "cmdb_set_rt_pipeline_buffer");
}
void cmdb_set_rt_pipeline_texture(CommandBuffer* cmd, RTPipeline* pipeline, const char* name, Texture* texture) {
    set_texture(cmd, pipeline, name, texture, "cmdb_set_rt_pipeline_texture");
}
void cmdb_set_rt_pipeline_texture_mip(CommandBuffer* cmd, RTPipeline* pipeline, const char* name, Texture* texture,
                                      uint32_t mip) {
    set_texture_mip(cmd, pipeline, name, texture, mip, "cmdb_set_rt_pipeline_texture_mip");
}
void cmdb_set_rt_pipeline_render_texture(CommandBuffer* cmd, RTPipeline* pipeline, const char* name,
                                         RenderTexture* texture) {
    set_texture(cmd, pipeline, name, texture, "cmdb_set_rt_pipeline_texture");
}
void cmdb_set_rt_pipeline_sampler(CommandBuffer* cmd, RTPipeline* pipeline, const char* name, Sampler* sampler) {
    set_sampler(cmd, pipeline, name, sampler, "cmdb_set_rt_pipeline_sampler");
}
void cmdb_set_rt_pipeline_bindless_buffers(CommandBuffer* cmd, RTPipeline* pipeline, const char* name,
                                           GraphicsBuffer** buffers, uint32_t count) {
    set_bindless_buffers(cmd, pipeline, name, buffers, count, "vk_backend::cmdb_set_rt_pipeline_bindless_buffers");
}
void cmdb_set_rt_pipeline_bindless_textures(CommandBuffer* cmd, RTPipeline* pipeline, const char* name,
                                            Texture** textures, uint32_t count) {
    set_bindless_textures(cmd, pipeline, name, textures, count,
                          "cmdb_set_rt_pipeline_bindless_textures");
}
void cmdb_set_rt_pipeline_bindless_samplers(CommandBuffer* cmd, RTPipeline* pipeline, const char* name,
                                            Sampler** samplers, uint32_t count) {
    set_bindless_samplers(cmd, pipeline, name, samplers, count,
                          "cmdb_set_rt_pipeline_bindless_samplers");
}
void cmdb_set_rt_pipeline_rtas(CommandBuffer* cmd, RTPipeline* pipeline, const char* name, TLAS* tlas) {
    // The TLAS is bound through its handle, like the compute and graphics versions.
    set_rtas(cmd, pipeline, name, tlas, "cmdb_set_rt_pipeline_rtas");
}

}  // namespace qel::vk_backend
