// Barriers derived from declared uses and the access state of each resource.
// Every image layout change and every barrier the backend records on a
// texture or buffer comes from here.
#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_command_buffer.h"

namespace qel::vk_backend {

namespace {

// The four shader stages that shader_stage_flags falls back to when a use names no program;
// make_visible also marks a texture as visible to all of them.
constexpr VkPipelineStageFlags2 kShaderStages =
    VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_RAY_TRACING_SHADER_BIT_KHR;
// The specific stages that ALL_COMMANDS_BIT is taken to cover when stage masks are compared bit by
// bit in visible_to.
constexpr VkPipelineStageFlags2 kAllStages =
    kShaderStages | VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT |
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT |
    VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
// The specific reads that MEMORY_READ_BIT is taken to cover, so a state made visible with the
// generic bit satisfies a later request that names a specific read.
constexpr VkAccessFlags2 kReadAccess =
    VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT |
    VK_ACCESS_2_UNIFORM_READ_BIT | VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT |
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_TRANSFER_READ_BIT |
    VK_ACCESS_2_ACCELERATION_STRUCTURE_READ_BIT_KHR | VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT |
    VK_ACCESS_2_INDEX_READ_BIT;
// The specific writes that MEMORY_WRITE_BIT is taken to cover; after_write_or_transition also uses
// it to keep only the write bits of an access.
constexpr VkAccessFlags2 kWriteAccess =
    VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT |
    VK_ACCESS_2_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;

VkPipelineStageFlags2 expand_stages(VkPipelineStageFlags2 s) {
    // Only ALL_COMMANDS_BIT is widened; other bits are returned unchanged.
    if (s & VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT) s |= kAllStages;
    return s;
}

// The generic bits stand for every specific one they cover.
VkAccessFlags2 expand_access(VkAccessFlags2 a) {
    // Example: MEMORY_READ_BIT becomes kReadAccess, which holds SHADER_READ_BIT, so the
    // shader-read widening below also applies in the same call.
    if (a & VK_ACCESS_2_MEMORY_READ_BIT) a |= kReadAccess;
    if (a & VK_ACCESS_2_MEMORY_WRITE_BIT) a |= kWriteAccess;
    if (a & VK_ACCESS_2_SHADER_READ_BIT)
        a |= VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_UNIFORM_READ_BIT;
    if (a & VK_ACCESS_2_SHADER_WRITE_BIT) a |= VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    return a;
}

// False for a state that was never written or read under tracking; the buffer path of
// require_access then treats the buffer as written by every command.
bool has_history(const AccessState& s) { return s.writeStages || s.writeAccess || s.readStages; }

// A read that the last write is already visible to needs no barrier.
bool visible_to(const AccessState& s, const ResourceAccess& a) {
    // Both masks are widened first, so a request for SHADER_READ_BIT at the fragment stage passes
    // when the visible state holds MEMORY_READ_BIT at ALL_COMMANDS_BIT.
    return (expand_stages(a.stages) & ~expand_stages(s.visibleStages)) == 0 &&
           (expand_access(a.access) & ~expand_access(s.visibleAccess)) == 0;
}

// Write state stays as it was, so a later reader at another stage still waits on the same last
// write; this reader's stages join those that a later writer must wait for.
void after_read_barrier(AccessState& s, const ResourceAccess& a) {
    s.visibleStages |= a.stages;
    s.visibleAccess |= a.access;
    s.readStages |= a.stages;
}

// The new write replaces the old history, so readers recorded before it no longer hold up later
// writers.
void after_write_or_transition(AccessState& s, const ResourceAccess& a) {
    s.writeStages = a.stages;
    s.readStages = 0;
    if (a.writes) {
        // Keeps only write bits. Example: StorageWrite asks for SHADER_READ|SHADER_WRITE and
        // stores SHADER_WRITE, and the emptied visible set forces a barrier before the next read.
        s.writeAccess = a.access & expand_access(kWriteAccess);
        s.visibleStages = 0;
        s.visibleAccess = 0;
    } else {
        // A transition for readers: they see it; others wait on their stages.
        s.writeAccess = 0;
        // For a layout change that does not write, the stages and accesses that asked for it can
        // read at once; any other reader fails visible_to and waits on writeStages.
        s.visibleStages = a.stages;
        s.visibleAccess = a.access;
        s.readStages = a.stages;
    }
}

// Covers every mip level and layer of the texture, with no queue-family ownership transfer.
void push_image(CommandBuffer* cmd, Texture* texture, VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                VkImageLayout old_layout, const ResourceAccess& a) {
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = src_stages;
    b.srcAccessMask = src_access;
    b.dstStageMask = a.stages;
    b.dstAccessMask = a.access;
    b.oldLayout = old_layout;
    b.newLayout = a.layout;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = texture->image;
    b.subresourceRange = full_subresource_range(texture);
    push_image_barrier(cmd, texture, b);
}

}  // namespace

// Maps each named program kind to its pipeline stage bit and ORs them; no name at all yields
// kShaderStages.
VkPipelineStageFlags2 shader_stage_flags(EShaderStages stages) {
    VkPipelineStageFlags2 s = 0;
    if (any(stages & EShaderStages::Vertex)) s |= VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT;
    if (any(stages & EShaderStages::Fragment)) s |= VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    if (any(stages & EShaderStages::Compute)) s |= VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    if (any(stages & EShaderStages::RayTracing)) s |= VK_PIPELINE_STAGE_2_RAY_TRACING_SHADER_BIT_KHR;
    // A shader use without programs named waits for and on every shader stage.
    return s ? s : kShaderStages;
}

// Turns a declared use into the stages, accesses and, for attachments and transfers, the image
// layout that require_access compares against the tracked state; the writes flag selects its write
// path.
ResourceAccess resource_access(EResourceUse use, EShaderStages stages, bool depth_format) {
    ResourceAccess a;
    switch (use) {
        case EResourceUse::Sampled:
        case EResourceUse::StorageRead:
            a.stages = shader_stage_flags(stages);
            a.access = VK_ACCESS_2_SHADER_READ_BIT;
            break;
        case EResourceUse::StorageWrite:
            a.stages = shader_stage_flags(stages);
            a.access = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
            a.writes = true;
            break;
        case EResourceUse::ColorTarget:
            a.stages = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
            a.access = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
            a.layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            a.writes = true;
            break;
        case EResourceUse::DepthTarget:
        // A depth read is tracked exactly like a depth target, as a write in the depth-stencil
        // attachment layout.
        case EResourceUse::DepthRead:
            a.stages = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
            a.access = VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT;
            // The attachment is stored back even when the test does not write.
            a.access |= VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
            a.writes = true;
            a.layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
            break;
        case EResourceUse::TransferSrc:
            a.stages = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
            a.access = VK_ACCESS_2_TRANSFER_READ_BIT;
            a.layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            break;
        case EResourceUse::TransferDst:
            a.stages = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
            a.access = VK_ACCESS_2_TRANSFER_WRITE_BIT;
            a.layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            a.writes = true;
            break;
        case EResourceUse::IndirectArgs:
            a.stages = VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT;
            a.access = VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT;
            break;
        case EResourceUse::IndexRead:
            a.stages = VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT;
            a.access = VK_ACCESS_2_INDEX_READ_BIT;
            break;
        case EResourceUse::HostRead:
            a.stages = VK_PIPELINE_STAGE_2_HOST_BIT;
            a.access = VK_ACCESS_2_HOST_READ_BIT;
            break;
        case EResourceUse::RayTracingRead:
            a.stages = shader_stage_flags(stages);
            a.access = VK_ACCESS_2_ACCELERATION_STRUCTURE_READ_BIT_KHR | VK_ACCESS_2_SHADER_READ_BIT;
            break;
    }
    (void)depth_format;
    return a;
}

// Only runs while the command buffer records and save_state accepts the texture; otherwise neither
// a barrier nor a state change happens.
void require_access(CommandBuffer* cmd, Texture* texture, const ResourceAccess& a) {
    // The tracked state follows what recordings that can run do to the
    // resource, and goes back to where it was when their work does not run.
    if (!recording(cmd) || !save_state(cmd, texture)) return;
    AccessState& s = texture->access;
    const bool transition = texture->layout != a.layout;
    // A plain read in the current layout: if the last write is already visible to it, only its
    // stages are added to the readers.
    if (!a.writes && !transition) {
        if (visible_to(s, a)) {
            s.readStages |= a.stages;
            return;
        }
        // The barrier waits only on the last write, not on other readers, since reads do not
        // conflict with each other.
        push_image(cmd, texture, s.writeStages, s.writeAccess, texture->layout, a);
        after_read_barrier(s, a);
        return;
    }
    // A write or layout change must wait for the last write and for every read since, so later
    // work cannot overwrite data still being read.
    const VkPipelineStageFlags2 src = s.writeStages | s.readStages;
    // Skipped only when the layout stays and nothing was tracked before, as for a first write to
    // an image already in its layout.
    if (transition || src) push_image(cmd, texture, src, s.writeAccess, texture->layout, a);
    texture->layout = a.layout;
    after_write_or_transition(s, a);
}

void require_access(CommandBuffer* cmd, GraphicsBuffer* buffer, const ResourceAccess& a) {
    if (!recording(cmd) || !save_state(cmd, buffer)) return;
    AccessState& s = buffer->access;
    // Example: a first read of a fresh buffer finds no history, so the barrier waits on
    // ALL_COMMANDS and MEMORY_WRITE; after_read_barrier then makes later reads at those stages
    // skip it.
    if (!has_history(s)) {
        // Written before anything was tracked (host data, untracked binds):
        // wait for everything once.
        s.writeStages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        s.writeAccess = VK_ACCESS_2_MEMORY_WRITE_BIT;
    }
    if (!a.writes) {
        if (visible_to(s, a)) {
            s.readStages |= a.stages;
            return;
        }
        // Buffers have no layout, so the read path differs from the texture's only in recording a
        // whole-buffer barrier.
        push_whole_buffer_barrier(cmd, buffer, s.writeStages, s.writeAccess, a.stages, a.access);
        after_read_barrier(s, a);
        return;
    }
    // Unlike textures, a buffer write always records a barrier, even when its tracked source
    // stages are all empty.
    push_whole_buffer_barrier(cmd, buffer, s.writeStages | s.readStages, s.writeAccess, a.stages, a.access);
    after_write_or_transition(s, a);
}

// Returns at once when the texture already has the layout; otherwise picks stages and accesses for
// the target layout and hands them to require_access.
void transition_image_layout(CommandBuffer* cmd, Texture* texture, VkImageLayout layout) {
    if (texture->layout == layout) return;
    ResourceAccess a;
    a.layout = layout;
    switch (layout) {
        case VK_IMAGE_LAYOUT_GENERAL:
            a.stages = kShaderStages;
            a.access = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
            break;
        // The resource_access results set the layout the case names, so overwriting the whole of a
        // keeps the requested layout.
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL: a = resource_access(EResourceUse::ColorTarget, {}, false); break;
        case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
            a = resource_access(EResourceUse::DepthTarget, {}, true);
            break;
        case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: a = resource_access(EResourceUse::TransferSrc, {}, false); break;
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: a = resource_access(EResourceUse::TransferDst, {}, false); break;
        case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR:
            // Presentation waits on the submission's semaphore, not on a stage.
            a.stages = VK_PIPELINE_STAGE_2_NONE;
            a.access = 0;
            break;
        // An unlisted layout is treated as read and written by every command, so all earlier and
        // later work is ordered around the change.
        default:
            a.stages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            a.access = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
            a.writes = true;
            break;
    }
    require_access(cmd, texture, a);
}

// Records a barrier from all commands to all commands whatever the tracked state says, then resets
// the state to match.
void make_visible(CommandBuffer* cmd, Texture* texture) {
    if (!recording(cmd) || !save_state(cmd, texture)) return;
    AccessState& s = texture->access;
    // Whatever wrote it, in any stage: the operation's contract names all commands.
    const VkPipelineStageFlags2 src = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    // Shader and generic memory writes are added to what was tracked, covering writes made outside
    // tracking.
    const VkAccessFlags2 srcAccess = s.writeAccess | VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    const VkPipelineStageFlags2 dst = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    const VkAccessFlags2 dstAccess = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
    // The image keeps its current layout; an undefined one gets a global memory barrier instead.
    if (texture->layout == VK_IMAGE_LAYOUT_UNDEFINED) {
        // No image barrier may name the undefined layout as its new one.
        VkMemoryBarrier2 m{};
        m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        m.srcStageMask = src;
        m.srcAccessMask = srcAccess;
        m.dstStageMask = dst;
        m.dstAccessMask = dstAccess;
        push_memory_barrier(cmd, m);
    } else {
        ResourceAccess a;
        a.stages = dst;
        a.access = dstAccess;
        a.layout = texture->layout;
        push_image(cmd, texture, src, srcAccess, texture->layout, a);
    }
    // Later writers wait on every stage; writeAccess is empty because the barrier has already made
    // the earlier writes visible.
    s.writeStages = kAllStages;
    s.writeAccess = 0;
    s.readStages = 0;
    s.visibleStages = kShaderStages;
    s.visibleAccess = dstAccess;
}

void make_visible(CommandBuffer* cmd, GraphicsBuffer* buffer, VkPipelineStageFlags2 dst_stages,
                  VkAccessFlags2 dst_access) {
    if (!recording(cmd) || !save_state(cmd, buffer)) return;
    AccessState& s = buffer->access;
    VkPipelineStageFlags2 src = s.writeStages | s.readStages;
    // With no tracked history the barrier waits on all commands.
    if (!src) src = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    push_whole_buffer_barrier(cmd, buffer, src, s.writeAccess, dst_stages, dst_access);
    // The barrier's source stages become the write stages, so a later writer still orders after
    // them.
    s.writeStages = src;
    s.writeAccess = 0;
    // Buffer binds are not tracked: any stage may read it from here on.
    s.readStages = dst_stages;
    s.visibleStages = expand_stages(dst_stages);
    s.visibleAccess = dst_access;
}

// Drops all tracked history; with written set, the next access waits on every command and every
// write, as has_history does for buffers.
void reset_access(Texture* texture, bool written) {
    texture->access = AccessState{};
    if (written) {
        texture->access.writeStages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        texture->access.writeAccess = VK_ACCESS_2_MEMORY_WRITE_BIT;
    }
}

// Applies each declared use in array order, so a later entry for the same resource sees the state
// that the earlier one left.
void cmdb_declare_resource_uses(CommandBuffer* cmd, const ResourceUse* uses, uint32_t count) {
    // A null list is accepted only with a count of zero.
    if (!cmd || (!uses && count)) {
        QEL_ASSERT_MSG("Vulkan API: cmdb_declare_resource_uses without a command buffer or uses.");
        return;
    }
    if (!recording(cmd)) return;
    // Each entry is checked for a texture first, then a buffer, then an acceleration structure
    // with storage; an entry with none of these is passed over.
    for (uint32_t i = 0; i < count; ++i) {
        const ResourceUse& u = uses[i];
        if (u.texture) {
            require_access(cmd, u.texture, resource_access(u.use, u.stages, is_depth_format(u.texture->format)));
        } else if (u.buffer) {
            ResourceAccess a = resource_access(u.use, u.stages, false);
            require_access(cmd, u.buffer, a);
        } else if (u.tlas && u.tlas->storage) {
            require_access(cmd, u.tlas->storage, resource_access(EResourceUse::RayTracingRead, u.stages, false));
        }
    }
}

}  // namespace qel::vk_backend
