// Command recording: clears, render targets, draws, dispatches, ray traces,
// copies, uploads, readbacks, resolves, barriers, builds and timestamps.
#include <algorithm>
#include <type_traits>

#include "core/heap_faults.h"
#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_video.h"
#include "gpu/vulkan/vk_scratch.h"

namespace qel::vk_backend {

namespace {

// Shifts the size right by the mip level and never returns less than 1, so the smallest mips stay
// one texel wide. Levels of 32 or more give 0 before the clamp, which keeps the shift inside the
// width of the type. For example, width 100 at mip 3 gives 12, and at mip 7 it gives 0, which
// becomes 1.
uint32_t mip_size(uint32_t size, uint32_t mip) {
    const uint32_t s = mip < 32 ? size >> mip : 0;
    return s ? s : 1;
}

VkImageSubresourceLayers color_layers(uint32_t mip, uint32_t layer) {
    // Picks the colour aspect and exactly one array layer. Callers that need several layers build
    // one region per layer.
    return {VK_IMAGE_ASPECT_COLOR_BIT, mip, layer, 1};
}

// Work of a pipeline that was never made (no memory for it) is refused and counted.
bool no_pipeline(CommandBuffer* cmd, const void* pipeline, const char* op) {
    // Returns true when the work is refused, so callers can chain it with || and return at the
    // first refusal. fail_recording marks the whole recording as failed, not just this command.
    if (pipeline) return false;
    QEL_ASSERT_MSG("Vulkan API: %s refused: the pipeline was not made.", op);
    fail_recording(cmd, nullptr);
    return true;
}

// The pool whose sets the work binds. Work of a pipeline with sets whose pool
// could not be had (logged where) is refused, like work of a refused bind.
bool work_sets(CommandBuffer* cmd, PipelineLayout* layout, PipelineDescriptors& d, DescriptorPool*& pool) {
    // A null pool is accepted only when the layout has no set layouts at all; in that case there
    // is nothing to bind, and bind_sets skips a null pool.
    pool = current_descriptor_pool(cmd, layout, d);
    if (pool || layout->setLayouts.size() == 0) return true;
    fail_recording(cmd, nullptr);
    return false;
}

void bind_sets(CommandBuffer* cmd, VkPipelineBindPoint point, PipelineLayout* layout, DescriptorPool* pool) {
    // A missing pool or an empty one records no bind, so the pipeline runs with whatever sets were
    // bound before.
    if (!pool || pool->sets.empty()) return;
    const heap_faults::FragileDriverCall copied(0);  // a failed first request drops it unseen
    // Binds every set of the pool from set 0 upward, with no dynamic offsets.
    vkCmdBindDescriptorSets(cmd->commandBuffer, point, layout->layout, 0, pool->sets.size(), pool->sets.data(), 0,
                            nullptr);
}

void push_build_barrier(CommandBuffer* cmd) {
    // Makes acceleration-structure writes visible to later builds (a TLAS reading the BLASes built
    // before it), to ray tracing shaders, to compute shaders and to fragment shaders. Shader
    // writes are included among the destination accesses as well.
    VkMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    b.srcStageMask = VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
    b.srcAccessMask = VK_ACCESS_2_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR |
                     VK_PIPELINE_STAGE_2_RAY_TRACING_SHADER_BIT_KHR | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    b.dstAccessMask = VK_ACCESS_2_ACCELERATION_STRUCTURE_READ_BIT_KHR | VK_ACCESS_2_SHADER_READ_BIT |
                      VK_ACCESS_2_SHADER_WRITE_BIT;
    push_memory_barrier(cmd, b);
}

// A copy into a buffer waits for earlier work that read or wrote it.
void push_transfer_destination_barrier(CommandBuffer* cmd, GraphicsBuffer* buffer) {
    // The use is given with no shader stages and as a non-depth resource, which fits a buffer.
    require_access(cmd, buffer, resource_access(EResourceUse::TransferDst, EShaderStages::None, false));
}

void require_texture(CommandBuffer* cmd, Texture* texture, EResourceUse use) {
    // The depth flag comes from the texture's own format, so a depth texture is given the depth
    // aspect and depth layouts for the same use.
    require_access(cmd, texture, resource_access(use, EShaderStages::None, is_depth_format(texture->format)));
}

// An image copied into a buffer: ordered after earlier uses of the buffer,
// and its data made visible to what comes after.
void copy_image_to_buffer(CommandBuffer* cmd, Texture* texture, GraphicsBuffer* buffer, uint32_t count,
                          const VkBufferImageCopy* regions) {
    // The order is fixed: first the buffer barrier, then the flush, then the copy, then the write
    // barrier. The image must already be in TRANSFER_SRC_OPTIMAL, which each caller requests with
    // require_texture before it calls this.
    push_transfer_destination_barrier(cmd, buffer);
    flush_barriers(cmd);
    const heap_faults::FragileDriverCall copied(1);
    vkCmdCopyImageToBuffer(cmd->commandBuffer, texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer->buffer,
                           count, regions);
    push_transfer_write_barrier(cmd, buffer);
}

// The copy of a TLAS's uploaded instances into the buffer its build reads.
void upload_tlas_instance_copy(CommandBuffer* cmd, TLAS* tlas) {
    // Only a TLAS with instances uploaded since its last recorded copy needs the copy.
    if (!tlas->uploaded) return;
    GraphicsBuffer* instances = tlas->instanceBuffer;
    push_transfer_destination_barrier(cmd, instances);
    flush_barriers(cmd);
    // Without a recording, or without the instance buffer's saved state to
    // carry it, the copy stays owed.
    if (!recording(cmd) || instances->savedIn != cmd) return;
    // The copy never runs past either buffer. For example, 4096 uploaded bytes into a 2048-byte
    // instance buffer copy 2048 bytes.
    VkBufferCopy region{0, 0, std::min(tlas->uploadBuffer->size, instances->size)};
    const heap_faults::FragileDriverCall copied(1);
    vkCmdCopyBuffer(cmd->commandBuffer, tlas->uploadBuffer->buffer, instances->buffer, 1, &region);
    push_transfer_write_barrier(cmd, instances);
    // Done only once the recording runs: work that does not run owes it again.
    cmd->savedStates[instances->savedEntry].tlas = tlas;
    tlas->uploaded = false;
}

void set_render_targets(CommandBuffer* cmd, RenderTexture* const* targets, uint32_t count) {
    // Pending clears are recorded first against the old targets, because clearOnBegin and
    // clearValues are indexed by slot and the slots are about to point at new textures.
    if (!takes_commands(cmd)) return;
    flush_target_clears(cmd);
    cmd->renderTargetCount = count;
    // Every slot up to count is stored, null ones included. begin_rendering and
    // flush_target_clears skip the null slots.
    for (uint32_t i = 0; i < count; ++i) cmd->renderTargets[i] = targets[i];
    // Each draw also orders itself after earlier writes (begin_rendering).
    for (uint32_t i = 0; i < count; ++i) {
        RenderTexture* t = targets[i];
        if (!t) continue;
        // Only the last slot can be a depth target. For example, with {colour, depth} and a count
        // of 2, slot 1 moves to the depth layout and slot 0 to the colour layout.
        const bool depthTarget = i + 1 == count && is_depth_format(t->format);
        transition_image_layout(cmd, t, depthTarget ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                                    : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }
}

void set_dynamic_viewport(CommandBuffer* cmd) {
    // The depth range is fixed to 0..1 and the scissor always equals the viewport rectangle.
    VkViewport viewport{float(cmd->viewportX), float(cmd->viewportY), float(cmd->viewportWidth),
                        float(cmd->viewportHeight), 0.0f, 1.0f};
    VkRect2D scissor{{cmd->viewportX, cmd->viewportY}, {cmd->viewportWidth, cmd->viewportHeight}};
    vkCmdSetViewport(cmd->commandBuffer, 0, 1, &viewport);
    vkCmdSetScissor(cmd->commandBuffer, 0, 1, &scissor);
}

// Steps shared by the direct and indirect draws up to the draw command
// itself; false, with nothing recorded, when the draw is refused.
bool begin_draw(CommandBuffer* cmd, GraphicsPipeline* pipeline, uint8_t polygon_mode) {
    // The sample count comes from the first target; with no first target one sample is assumed.
    // The same count is given to the rasterizer below, so the two always agree.
    RenderTexture* first = cmd->renderTargets[0];
    const ESampleCount samples = first ? first->samples : ESampleCount::One;
    // The variant for the targets' sample count may not have been made.
    const VkPipeline variant = graphics_pipeline_for(pipeline, samples);
    if (no_pipeline(cmd, variant, "a draw")) return false;
    DescriptorPool* pool = nullptr;
    // Only pipelines that have descriptor pools fetch sets. Otherwise pool stays null and
    // bind_sets records nothing.
    if (!pipeline->descriptors.pools.empty() && !work_sets(cmd, pipeline->layout, pipeline->descriptors, pool))
        return false;
    // begin_rendering records any pending clears and barriers before vkCmdBeginRendering. It
    // therefore has to run after the refusal checks above, so a refused draw leaves nothing
    // behind.
    begin_rendering(cmd, pipeline);
    VulkanDevice* device = cmd->device;
    // The rasterization sample count is dynamic state, set through the extension entry point kept
    // on the device.
    device->vkCmdSetRasterizationSamplesEXT(cmd->commandBuffer, to_vk_sample_count(samples));
    vkCmdBindPipeline(cmd->commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, variant);
    // The viewport is dynamic state of this recording; a reset loses it.
    set_dynamic_viewport(cmd);
    bind_sets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->layout, pool);
    // polygon_mode is cast straight to VkPolygonMode, so callers pass the Vulkan values (0 fill, 1
    // line, 2 point).
    device->vkCmdSetPolygonModeEXT(cmd->commandBuffer, VkPolygonMode(polygon_mode));
    return true;
}

void end_draw(CommandBuffer* cmd, GraphicsPipeline* pipeline) {
    // Closes the rendering that begin_draw opened. The descriptor cursor then moves on, so the
    // next draw of this pipeline takes a fresh set and the one just bound is left as it is.
    vkCmdEndRendering(cmd->commandBuffer);
    pipeline->descriptors.cursor += 1;
    pipeline->descriptors.cursorRecorded = false;
}

// Indexed by EPrimitiveTopology values 0 to 2. The index plus one is the vertex count of one
// primitive, which cmdb_draw relies on.
const VkPrimitiveTopology kTopologies[3] = {VK_PRIMITIVE_TOPOLOGY_POINT_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
                                            VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};

// A texture upload whose copy regions found no scratch room is refused
// before it changes anything: a layout moved with nothing copied would pass
// for the texture's contents.
bool regions_made(CommandBuffer* cmd, uint32_t made, uint32_t needed) {
    // A ScratchArray may come back shorter than asked; a shorter array counts as failure here.
    if (made == needed) return true;
    QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for the %u copy regions of a texture upload.", needed);
    fail_recording(cmd, nullptr);
    return false;
}

void after_dispatch(ComputeShader* shader, bool next) {
    // With next set, later work takes the following descriptor set. Without it, the current set
    // stays current and is marked as used by recorded work, so the next dispatch reuses it.
    if (next) {
        shader->descriptors.cursor += 1;
        shader->descriptors.cursorRecorded = false;
    } else {
        shader->descriptors.cursorRecorded = true;
    }
}

}  // namespace

void flush_target_clears(CommandBuffer* cmd) {
    // Each pending clear is recorded as a separate clear command. A flag in a slot past
    // renderTargetCount, or on a null target, is dropped without any clear.
    if (!recording(cmd)) return;
    for (uint32_t i = 0; i < 4; ++i) {
        if (!cmd->clearOnBegin[i]) continue;
        cmd->clearOnBegin[i] = false;
        RenderTexture* t = i < cmd->renderTargetCount ? cmd->renderTargets[i] : nullptr;
        if (!t) continue;
        const VkClearValue& v = cmd->clearValues[i];
        // A depth target takes the depth value and the stencil value truncated to 8 bits; any
        // other target takes the four float colour channels.
        if (is_depth_format(t->format)) {
            cmdb_clear_depth_stencil(cmd, t, v.depthStencil.depth, uint8_t(v.depthStencil.stencil));
        } else {
            const float4 color(v.color.float32[0], v.color.float32[1], v.color.float32[2], v.color.float32[3]);
            cmdb_clear_render_texture(cmd, t, &color);
        }
    }
}

void begin_rendering(CommandBuffer* cmd, GraphicsPipeline* pipeline) {
    // At most four slots are looked at. Only the last slot can be the depth/stencil attachment,
    // and depth or stencil is attached only when the pipeline tests it.
    if (cmd->renderTargetCount == 0) QEL_ASSERT_MSG("Vulkan API: The API expects at least one render target.");
    const uint32_t count = cmd->renderTargetCount < 4 ? cmd->renderTargetCount : 4;
    const uint32_t lastSlot = count ? count - 1 : 0;
    RenderTexture* last = cmd->renderTargets[lastSlot];
    const bool depthFormat = last && is_depth_format(last->format);
    const bool useDepth = depthFormat && pipeline->desc.depthTest;
    const bool useStencil = last && has_stencil(last->format) && pipeline->desc.stencilTest;

    // A waiting clear becomes the attachment's load operation when the
    // rendering covers the whole target and the target is one of its
    // attachments; the software device then clears tile by tile on its
    // rasteriser threads. Any other waiting clear is recorded on its own first.
    bool clearAsLoad[4] = {};
    for (uint32_t i = 0; i < count; ++i) {
        RenderTexture* t = cmd->renderTargets[i];
        if (!cmd->clearOnBegin[i] || !t) continue;
        // Every slot except the last is an attachment. So is the last slot when it is not a depth
        // format, or when depth or stencil is used. A depth target that the pipeline does not test
        // is not attached, so its clear cannot become a load operation.
        const bool attached = i != lastSlot || !depthFormat || useDepth || useStencil;
        // renderArea equals the viewport, so a load-op clear would only cover the viewport. For
        // example, a 0,0,1920x1080 viewport on a 1920x1080 single-mip, single-layer target clears
        // by load op, while a 960x540 viewport leaves a separate full clear.
        const bool whole = cmd->viewportX == 0 && cmd->viewportY == 0 && cmd->viewportWidth == t->width &&
                           cmd->viewportHeight == t->height && t->depthOrLayers == 1 && t->mips == 1;
        clearAsLoad[i] = attached && whole;
        if (clearAsLoad[i]) cmd->clearOnBegin[i] = false;
    }
    // The remaining clears are recorded before rendering begins, because Vulkan does not allow
    // vkCmdClearColorImage or vkCmdClearDepthStencilImage inside a rendering instance.
    flush_target_clears(cmd);

    VkRenderingAttachmentInfo colors[4] = {};
    VkRenderingAttachmentInfo depthStencil{};
    depthStencil.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    uint32_t colorCount = 0;
    // Colour attachments are packed with no gaps: colorCount counts only the slots that become
    // colour attachments, so a skipped slot shifts the ones after it.
    for (uint32_t i = 0; i < count; ++i) {
        RenderTexture* t = cmd->renderTargets[i];
        if (!t) {
            QEL_ASSERT_MSG("Vulkan API: Incoherence detected in the render target count.");
            continue;
        }
        if (i == lastSlot && (useDepth || useStencil)) {
            // depthWrite decides whether the target is tracked as written (DepthTarget) or only
            // read (DepthRead), which changes the barriers that later work waits on.
            require_texture(cmd, t, pipeline->desc.depthWrite ? EResourceUse::DepthTarget : EResourceUse::DepthRead);
            depthStencil.imageView = t->view;
            depthStencil.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
            depthStencil.loadOp = clearAsLoad[i] ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
            // The clear value is read only when the load op is CLEAR.
            depthStencil.clearValue = cmd->clearValues[i];
            depthStencil.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            continue;
        }
        // A depth target that the pipeline does not test is left out rather
        // than described as a colour target in a depth layout.
        if (i == lastSlot && depthFormat) continue;
        require_texture(cmd, t, EResourceUse::ColorTarget);
        VkRenderingAttachmentInfo& c = colors[colorCount++];
        c.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        c.imageView = t->view;
        c.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        c.loadOp = clearAsLoad[i] ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        c.clearValue = cmd->clearValues[i];
        c.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    VkRenderingInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    info.renderArea = {{cmd->viewportX, cmd->viewportY}, {cmd->viewportWidth, cmd->viewportHeight}};
    info.layerCount = 1;
    info.colorAttachmentCount = colorCount;
    info.pColorAttachments = colorCount ? colors : nullptr;
    // The same attachment description serves as the depth and the stencil attachment, so both use
    // one view, one layout and one load op.
    info.pDepthAttachment = useDepth ? &depthStencil : nullptr;
    info.pStencilAttachment = useStencil ? &depthStencil : nullptr;
    // Barriers requested by require_texture above are recorded here, before the rendering instance
    // opens.
    flush_barriers(cmd);
    const heap_faults::FragileDriverCall copied(1);
    vkCmdBeginRendering(cmd->commandBuffer, &info);
}

// ---- render targets and clears -----------------------------------------

void cmdb_set_render_targets_1(CommandBuffer* cmd, RenderTexture* t0) {
    // Each fixed-count setter packs its arguments into an array and passes it on. A null argument
    // leaves its slot empty.
    RenderTexture* targets[] = {t0};
    set_render_targets(cmd, targets, 1);
}
void cmdb_set_render_targets_2(CommandBuffer* cmd, RenderTexture* t0, RenderTexture* t1) {
    RenderTexture* targets[] = {t0, t1};
    set_render_targets(cmd, targets, 2);
}
void cmdb_set_render_targets_3(CommandBuffer* cmd, RenderTexture* t0, RenderTexture* t1, RenderTexture* t2) {
    RenderTexture* targets[] = {t0, t1, t2};
    set_render_targets(cmd, targets, 3);
}
void cmdb_set_render_targets_4(CommandBuffer* cmd, RenderTexture* t0, RenderTexture* t1, RenderTexture* t2,
                               RenderTexture* t3) {
    RenderTexture* targets[] = {t0, t1, t2, t3};
    set_render_targets(cmd, targets, 4);
}

void cmdb_set_viewport(CommandBuffer* cmd, int32_t x, int32_t y, uint32_t width, uint32_t height) {
    // The viewport is stored even when nothing is recorded; begin_draw and begin_rendering read
    // these fields for every draw. No bounds check is made against the targets.
    cmd->viewportX = x;
    cmd->viewportY = y;
    cmd->viewportWidth = width;
    cmd->viewportHeight = height;
    // Kept for the draws of later recordings, which set it again.
    if (recording(cmd)) set_dynamic_viewport(cmd);
}

void cmdb_clear_render_texture(CommandBuffer* cmd, RenderTexture* target, const float4* color) {
    // The range covers every mip and every layer, so the whole image is cleared whatever the
    // viewport is.
    if (!takes_commands(cmd)) return;
    // Cleared in GENERAL, where the shaders that read it next find it.
    ResourceAccess clear;
    clear.stages = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    clear.access = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    clear.layout = VK_IMAGE_LAYOUT_GENERAL;
    clear.writes = true;
    require_access(cmd, target, clear);
    flush_barriers(cmd);
    VkClearColorValue value{};
    value.float32[0] = color->x;
    value.float32[1] = color->y;
    value.float32[2] = color->z;
    value.float32[3] = color->w;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, target->mips, 0, target->depthOrLayers};
    // A 3D image has a single array layer, and its depth lies in its extent, so the layer count
    // drops to 1.
    if (target->dimension == ETextureDimension::Tex3D) range.layerCount = 1;
    vkCmdClearColorImage(cmd->commandBuffer, target->image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
}

void cmdb_clear_depth_stencil(CommandBuffer* cmd, RenderTexture* target, float depth, uint8_t stencil) {
    // Only mip 0, layer 0 is cleared, in TRANSFER_DST_OPTIMAL; the stencil aspect is added when
    // the format has one.
    if (!takes_commands(cmd)) return;
    require_texture(cmd, target, EResourceUse::TransferDst);
    flush_barriers(cmd);
    VkClearDepthStencilValue value{depth, stencil};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    if (has_stencil(target->format)) range.aspectMask |= VK_IMAGE_ASPECT_STENCIL_BIT;
    vkCmdClearDepthStencilImage(cmd->commandBuffer, target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1,
                                &range);
}

void cmdb_clear_depth(CommandBuffer* cmd, RenderTexture* target, float depth) {
    // For a format with stencil, the stencil is cleared to 0 as well.
    cmdb_clear_depth_stencil(cmd, target, depth, 0);
}

void cmdb_clear_render_targets(CommandBuffer* cmd, const float4* color, float depth) {
    // Records nothing: it only stores values and flags, which begin_rendering turns into load ops
    // or flush_target_clears into clear commands. Calling set_render_targets afterwards records
    // these clears against the targets current now.
    if (!takes_commands(cmd)) return;
    for (uint32_t i = 0; i < cmd->renderTargetCount && i < 4; ++i) {
        RenderTexture* t = cmd->renderTargets[i];
        if (!t) continue;
        VkClearValue& v = cmd->clearValues[i];
        v = VkClearValue{};
        if (is_depth_format(t->format)) {
            // Depth targets get the depth value and stencil 0; colour targets ignore depth.
            v.depthStencil = {depth, 0};
        } else {
            v.color.float32[0] = color->x;
            v.color.float32[1] = color->y;
            v.color.float32[2] = color->z;
            v.color.float32[3] = color->w;
        }
        cmd->clearOnBegin[i] = true;
    }
}

// ---- draws, dispatches and traces --------------------------------------

void cmdb_draw(CommandBuffer* cmd, GraphicsPipeline* pipeline, uint32_t primitive_count, uint32_t instance_count,
               EPrimitiveTopology topology, uint8_t polygon_mode) {
    // No vertex buffer is bound: the draw reads only vertex indices, and primitive_count becomes a
    // vertex count. For example, 10 triangles draw 30 vertices and 10 lines draw 20. A topology
    // value above 2 records a rendering with no draw, and the cursor still advances.
    if (!takes_commands(cmd)) return;
    if (no_pipeline(cmd, pipeline, "cmdb_draw") || refuse_work(cmd, pipeline->descriptors, "cmdb_draw") ||
        !begin_draw(cmd, pipeline, polygon_mode))
        return;
    const uint32_t t = uint32_t(topology);
    if (t <= 2) {
        cmd->device->vkCmdSetPrimitiveTopologyEXT(cmd->commandBuffer, kTopologies[t]);
        vkCmdDraw(cmd->commandBuffer, primitive_count * (t + 1), instance_count, 0, 0);
    }
    end_draw(cmd, pipeline);
}

void cmdb_draw_indirect(CommandBuffer* cmd, GraphicsPipeline* pipeline, GraphicsBuffer* arguments, uint64_t offset,
                        EPrimitiveTopology topology, uint8_t polygon_mode) {
    if (!takes_commands(cmd)) return;
    // Exactly one draw is read at offset; Vulkan ignores the stride of 0 when the draw count is 1.
    if (no_pipeline(cmd, pipeline, "cmdb_draw_indirect") ||
        refuse_work(cmd, pipeline->descriptors, "cmdb_draw_indirect") || !begin_draw(cmd, pipeline, polygon_mode))
        return;
    const uint32_t t = uint32_t(topology);
    // Without a topology the draw would read stale state: record none.
    if (t <= 2) {
        cmd->device->vkCmdSetPrimitiveTopologyEXT(cmd->commandBuffer, kTopologies[t]);
        vkCmdDrawIndirect(cmd->commandBuffer, arguments->buffer, offset, 1, 0);
    }
    end_draw(cmd, pipeline);
}

void cmdb_draw_indexed_indirect_count(CommandBuffer* cmd, GraphicsPipeline* pipeline, GraphicsBuffer* indices,
                                      GraphicsBuffer* arguments, uint64_t offset, GraphicsBuffer* count,
                                      uint64_t count_offset, uint32_t max_draws, EPrimitiveTopology topology,
                                      uint8_t polygon_mode) {
    // Null buffers, a zero max_draws or an unknown topology return quietly before any state
    // changes, without failing the recording.
    const uint32_t t = uint32_t(topology);
    // Without a topology the draw would read stale state: record none.
    if (!takes_commands(cmd) || !indices || !arguments || !count || max_draws == 0 || t > 2) return;
    if (no_pipeline(cmd, pipeline, "cmdb_draw_indexed_indirect_count") ||
        refuse_work(cmd, pipeline->descriptors, "cmdb_draw_indexed_indirect_count") ||
        !begin_draw(cmd, pipeline, polygon_mode))
        return;
    cmd->device->vkCmdSetPrimitiveTopologyEXT(cmd->commandBuffer, kTopologies[t]);
    // Indices are always 32-bit and read from the start of the index buffer.
    vkCmdBindIndexBuffer(cmd->commandBuffer, indices->buffer, 0, VK_INDEX_TYPE_UINT32);
    // A stride of 20 fits five tightly packed 32-bit fields, the size of
    // VkDrawIndexedIndirectCommand.
    vkCmdDrawIndexedIndirectCount(cmd->commandBuffer, arguments->buffer, offset, count->buffer, count_offset,
                                  max_draws, 20);
    end_draw(cmd, pipeline);
}

void cmdb_dispatch(CommandBuffer* cmd, ComputeShader* shader, uint32_t x, uint32_t y, uint32_t z,
                   bool next_descriptor_set) {
    // A zero group count in any dimension returns before anything is bound, so the descriptor
    // cursor does not move.
    if (!takes_commands(cmd) || x == 0 || y == 0 || z == 0) return;
    DescriptorPool* pool = nullptr;
    if (no_pipeline(cmd, shader, "cmdb_dispatch") || refuse_work(cmd, shader->descriptors, "cmdb_dispatch") ||
        !work_sets(cmd, shader->layout, shader->descriptors, pool))
        return;
    vkCmdBindPipeline(cmd->commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, shader->pipeline);
    bind_sets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, shader->layout, pool);
    // Barriers are flushed right before the dispatch, after the binds, so everything required so
    // far is ordered ahead of the shader.
    flush_barriers(cmd);
    vkCmdDispatch(cmd->commandBuffer, x, y, z);
    after_dispatch(shader, next_descriptor_set);
}

void cmdb_dispatch_indirect(CommandBuffer* cmd, ComputeShader* shader, GraphicsBuffer* arguments, uint64_t offset,
                            bool next_descriptor_set) {
    // The indirect form has no zero-size check, because the group counts are read from the buffer
    // on the device.
    if (!takes_commands(cmd)) return;
    DescriptorPool* pool = nullptr;
    if (no_pipeline(cmd, shader, "cmdb_dispatch_indirect") ||
        refuse_work(cmd, shader->descriptors, "cmdb_dispatch_indirect") ||
        !work_sets(cmd, shader->layout, shader->descriptors, pool))
        return;
    vkCmdBindPipeline(cmd->commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, shader->pipeline);
    bind_sets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, shader->layout, pool);
    flush_barriers(cmd);
    vkCmdDispatchIndirect(cmd->commandBuffer, arguments->buffer, offset);
    after_dispatch(shader, next_descriptor_set);
}

void cmdb_trace_rays(CommandBuffer* cmd, RTPipeline* pipeline, uint32_t width, uint32_t height, uint32_t depth) {
    // Two checks: no_pipeline catches a missing RTPipeline object, and the next test catches one
    // whose Vulkan pipeline or shader binding table was never made.
    if (!takes_commands(cmd) || no_pipeline(cmd, pipeline, "cmdb_trace_rays")) return;
    if (!pipeline->pipeline || !pipeline->shaderBindingTable) {
        QEL_ASSERT_MSG("Vulkan API: Trace with a ray tracing pipeline that was not created.");
        fail_recording(cmd, nullptr);
        return;
    }
    DescriptorPool* pool = nullptr;
    if (refuse_work(cmd, pipeline->descriptors, "cmdb_trace_rays") ||
        !work_sets(cmd, pipeline->layout, pipeline->descriptors, pool))
        return;
    vkCmdBindPipeline(cmd->commandBuffer, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, pipeline->pipeline);
    bind_sets(cmd, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, pipeline->layout, pool);
    flush_barriers(cmd);
    // The four regions are passed in the order the call takes them: ray generation, miss, hit and
    // callable.
    cmd->device->rt.vkCmdTraceRaysKHR(cmd->commandBuffer, &pipeline->regions[0], &pipeline->regions[1],
                                      &pipeline->regions[2], &pipeline->regions[3], width, height, depth);
    // Unlike a dispatch, a trace always moves on to the next descriptor set.
    pipeline->descriptors.cursor += 1;
    pipeline->descriptors.cursorRecorded = false;
}

// ---- buffer copies -----------------------------------------------------

void cmdb_upload_constant_buffer(CommandBuffer* cmd, ConstantBuffer* cbuffer) {
    // The staging buffer is picked for this frame by next_constant_buffer_staging. For a
    // non-Staged type, a missing staging buffer ends the call with no copy and no failure.
    if (!takes_commands(cmd)) return;
    GraphicsBuffer* staging = next_constant_buffer_staging(cbuffer, cmd, cmd->frameId);
    if (!staging) {
        // A staged upload that could not be made (logged where) leaves the
        // old constants for the work after it: that work never runs.
        if (cbuffer->type == EConstantBufferType::Staged) fail_recording(cmd, nullptr);
        return;
    }
    // Work recorded earlier may still read the previous contents.
    push_transfer_destination_barrier(cmd, cbuffer->gpu);
    flush_barriers(cmd);
    // The whole constant buffer is copied from offset 0.
    VkBufferCopy region{0, 0, cbuffer->size};
    const heap_faults::FragileDriverCall copied(1);
    vkCmdCopyBuffer(cmd->commandBuffer, staging->buffer, cbuffer->gpu->buffer, 1, &region);
    // Visible to the next upload's copy too, which may follow with no read between.
    make_visible(cmd, cbuffer->gpu, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                 VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_UNIFORM_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
}

void cmdb_copy_buffer(CommandBuffer* cmd, GraphicsBuffer* src, uint64_t src_offset, GraphicsBuffer* dst,
                      uint64_t dst_offset, uint64_t size) {
    // Null buffers and out-of-range offsets are refused with an assert; they do not fail the
    // recording.
    if (!takes_commands(cmd)) return;
    if (!src || !dst) {
        QEL_ASSERT_MSG("Vulkan API: cmdb_copy_buffer refused a copy with no buffer.");
        return;
    }
    // Both ranges must stay inside their buffers, offsets included.
    if (src_offset >= src->size || dst_offset >= dst->size) {
        QEL_ASSERT_MSG("Vulkan API: cmdb_copy_buffer offset outside the buffer.");
        return;
    }
    // The size is clamped to what both ranges allow. For example, copying 50 bytes from offset 90
    // of a 100-byte source into a 1000-byte destination copies 10. An offset equal to the buffer
    // size is refused even for a zero size.
    size = std::min({size, src->size - src_offset, dst->size - dst_offset});
    if (size == 0) return;
    require_access(cmd, src, resource_access(EResourceUse::TransferSrc, EShaderStages::None, false));
    push_transfer_destination_barrier(cmd, dst);
    flush_barriers(cmd);
    VkBufferCopy region{src_offset, dst_offset, size};
    const heap_faults::FragileDriverCall copied(1);
    vkCmdCopyBuffer(cmd->commandBuffer, src->buffer, dst->buffer, 1, &region);
    push_transfer_write_barrier(cmd, dst);
}

// ---- texture uploads, readbacks and copies ------------------------------

void cmdb_upload_texture(CommandBuffer* cmd, GraphicsBuffer* buffer, uint64_t offset, Texture* texture) {
    // The buffer holds, for each layer, its mips in order, tightly packed with sizes from
    // format_byte_size. A 3D texture takes one region covering its full depth.
    if (!takes_commands(cmd)) return;
    const bool volume = texture->dimension == ETextureDimension::Tex3D;
    if (volume && texture->mips != 1) QEL_ASSERT_MSG("Vulkan API: We only support single mip 3D textures.");
    const uint32_t layers = volume ? 1 : texture->depthOrLayers;
    const uint32_t mips = volume ? 1 : texture->mips;
    ScratchArray<VkBufferImageCopy> regions(layers * mips);
    if (!regions_made(cmd, regions.size(), layers * mips)) return;
    require_texture(cmd, texture, EResourceUse::TransferDst);
    // For example, a 256x256 texture with 2 layers and 3 mips gives 6 regions. Layer 1 begins
    // after the 256, 128 and 64 square mips of layer 0.
    uint64_t at = offset;
    uint32_t n = 0;
    for (uint32_t layer = 0; layer < layers; ++layer) {
        for (uint32_t mip = 0; mip < mips; ++mip) {
            VkBufferImageCopy& r = regions[n++];
            const uint32_t w = mip_size(texture->width, mip);
            const uint32_t h = mip_size(texture->height, mip);
            r.bufferOffset = at;
            r.imageSubresource = color_layers(mip, layer);
            r.imageExtent = {w, h, volume ? texture->depthOrLayers : 1};
            at += format_byte_size(w, h, texture->format);
        }
    }
    flush_barriers(cmd);
    const heap_faults::FragileDriverCall copied(1);
    // With no regions (zero layers or mips), the copy is skipped but the layout still moves to
    // GENERAL.
    if (n) vkCmdCopyBufferToImage(cmd->commandBuffer, buffer->buffer, texture->image,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, n, regions.data());
    // After the upload the texture is left in GENERAL, ready for shader reads.
    transition_image_layout(cmd, texture, VK_IMAGE_LAYOUT_GENERAL);
}

void cmdb_upload_texture_mip(CommandBuffer* cmd, GraphicsBuffer* buffer, uint64_t offset, Texture* texture,
                             uint32_t mip) {
    if (!takes_commands(cmd)) return;
    // One region per layer for a single mip, each layer following the last at one mip's byte size.
    // A 3D texture gets a single region one slice deep.
    const uint32_t layers = texture->dimension == ETextureDimension::Tex3D ? 1 : texture->depthOrLayers;
    const uint32_t w = mip_size(texture->width, mip);
    const uint32_t h = mip_size(texture->height, mip);
    ScratchArray<VkBufferImageCopy> regions(layers);
    if (!regions_made(cmd, regions.size(), layers)) return;
    require_texture(cmd, texture, EResourceUse::TransferDst);
    uint64_t at = offset;
    for (uint32_t layer = 0; layer < regions.size(); ++layer) {
        VkBufferImageCopy& r = regions[layer];
        r.bufferOffset = at;
        r.imageSubresource = color_layers(mip, layer);
        r.imageExtent = {w, h, 1};
        at += format_byte_size(w, h, texture->format);
    }
    flush_barriers(cmd);
    const heap_faults::FragileDriverCall copied(1);
    if (regions.size())
        vkCmdCopyBufferToImage(cmd->commandBuffer, buffer->buffer, texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               regions.size(), regions.data());
    transition_image_layout(cmd, texture, VK_IMAGE_LAYOUT_GENERAL);
}

namespace {

// The regions of one subresource: one for a single-plane format, one per
// plane for NV12.
uint32_t subresource_regions(Texture* texture, uint32_t layer, uint32_t mip, uint64_t offset, bool readback,
                             VkBufferImageCopy regions[2]) {
    // The regions are zeroed first, so any unset field (image offset, and a row length of 0, which
    // means tightly packed) is zero.
    const uint32_t w = mip_size(texture->width, mip);
    const uint32_t h = mip_size(texture->height, mip);
    regions[0] = {};
    regions[1] = {};
    // For a two-plane format, plane 1 sits right after plane 0 at half width and height. For
    // example, 1920x1080 puts plane 1 at byte 2073600, with 960x540 texels.
    if (is_multiplanar(texture->format)) {
        regions[0].bufferOffset = 0;
        regions[0].bufferRowLength = w;
        regions[0].bufferImageHeight = h;
        regions[0].imageSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, mip, layer, 1};
        regions[0].imageExtent = {w, h, 1};
        regions[1].bufferOffset = uint64_t(w) * h;
        regions[1].bufferRowLength = w / 2;
        regions[1].bufferImageHeight = h / 2;
        regions[1].imageSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, mip, layer, 1};
        regions[1].imageExtent = {w / 2, h / 2, 1};
        return 2;
    }
    // Single-plane data starts at the caller's offset with tightly packed rows.
    regions[0].bufferOffset = offset;
    regions[0].imageSubresource = color_layers(mip, layer);
    // A volume reads back whole; an array layer is one image deep.
    const bool volume = texture->dimension == ETextureDimension::Tex3D;
    regions[0].imageExtent = {w, h, readback && volume ? texture->depthOrLayers : 1};
    return 1;
}

}  // namespace

void cmdb_upload_texture_subresource(CommandBuffer* cmd, GraphicsBuffer* buffer, uint64_t offset, Texture* texture,
                                     uint32_t layer, uint32_t mip) {
    if (!takes_commands(cmd)) return;
    // The whole texture moves to TRANSFER_DST before the copy and to GENERAL after it, even though
    // only one subresource is written.
    require_texture(cmd, texture, EResourceUse::TransferDst);
    VkBufferImageCopy regions[2];
    const uint32_t n = subresource_regions(texture, layer, mip, offset, false, regions);
    flush_barriers(cmd);
    const heap_faults::FragileDriverCall copied(1);
    vkCmdCopyBufferToImage(cmd->commandBuffer, buffer->buffer, texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, n,
                           regions);
    transition_image_layout(cmd, texture, VK_IMAGE_LAYOUT_GENERAL);
}

void cmdb_readback_texture_subresource(CommandBuffer* cmd, Texture* texture, uint32_t layer, uint32_t mip,
                                       GraphicsBuffer* buffer, uint64_t offset) {
    if (!takes_commands(cmd)) return;
    // The texture is moved to TRANSFER_SRC here; copy_image_to_buffer adds the buffer's own
    // barriers around the copy.
    require_texture(cmd, texture, EResourceUse::TransferSrc);
    VkBufferImageCopy regions[2];
    const uint32_t n = subresource_regions(texture, layer, mip, offset, true, regions);
    copy_image_to_buffer(cmd, texture, buffer, n, regions);
}

void cmdb_copy_texture_mip(CommandBuffer* cmd, Texture* src, uint32_t src_mip, Texture* dst, uint32_t dst_mip) {
    // Only layer 0 is copied. Afterwards both textures stay in their transfer layouts until a
    // later use asks for another.
    if (!takes_commands(cmd)) return;
    require_texture(cmd, src, EResourceUse::TransferSrc);
    require_texture(cmd, dst, EResourceUse::TransferDst);
    // Never describe more than either mip holds.
    VkImageCopy region{};
    region.srcSubresource = color_layers(src_mip, 0);
    region.dstSubresource = color_layers(dst_mip, 0);
    // For example, a 512-wide source at mip 1 (256) into a 128-wide destination at mip 0 copies
    // 128 texels per row.
    region.extent = {std::min(mip_size(src->width, src_mip), mip_size(dst->width, dst_mip)),
                     std::min(mip_size(src->height, src_mip), mip_size(dst->height, dst_mip)), 1};
    flush_barriers(cmd);
    const heap_faults::FragileDriverCall copied(1);
    vkCmdCopyImage(cmd->commandBuffer, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

// Copies the top mip of layer 0, sized to the smaller of the two textures.
void cmdb_copy_texture(CommandBuffer* cmd, Texture* src, Texture* dst) { cmdb_copy_texture_mip(cmd, src, 0, dst, 0); }

void cmdb_copy_texture_to_buffer(CommandBuffer* cmd, Texture* texture, uint32_t mip, GraphicsBuffer* buffer,
                                 uint64_t offset) {
    // Copies the whole mip of layer 0, tightly packed at the buffer offset.
    if (!takes_commands(cmd)) return;
    require_texture(cmd, texture, EResourceUse::TransferSrc);
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    region.imageSubresource = color_layers(mip, 0);
    region.imageExtent = {mip_size(texture->width, mip), mip_size(texture->height, mip), 1};
    copy_image_to_buffer(cmd, texture, buffer, 1, &region);
}

void cmdb_copy_texture_region_to_buffer(CommandBuffer* cmd, Texture* texture, uint32_t mip, const int2* offset,
                                        const int2* extent, GraphicsBuffer* buffer, uint64_t buffer_offset,
                                        uint32_t row_length) {
    if (!takes_commands(cmd)) return;
    require_texture(cmd, texture, EResourceUse::TransferSrc);
    VkBufferImageCopy region{};
    region.bufferOffset = buffer_offset;
    region.bufferRowLength = row_length;
    // A row length of 0 leaves both fields 0, so rows are tightly packed by the extent. Otherwise
    // rows are row_length texels apart and the image height is the extent's height.
    region.bufferImageHeight = row_length ? uint32_t(extent->y) : 0;
    region.imageSubresource = color_layers(mip, 0);
    region.imageOffset = {offset->x, offset->y, 0};
    region.imageExtent = {uint32_t(extent->x), uint32_t(extent->y), 1};
    copy_image_to_buffer(cmd, texture, buffer, 1, &region);
}

namespace {
// Depth resolves run in the colour-output stage besides the depth tests.
const ResourceAccess kDepthResolveAccess{
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
        VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
        VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
    VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, true};
}  // namespace

void cmdb_resolve_render_texture(CommandBuffer* cmd, RenderTexture* src, RenderTexture* dst, EResolveMode mode) {
    // The resolve is an empty rendering instance over the whole source: loading and storing the
    // source keeps its contents, and the resolve into dst happens when the rendering ends.
    if (!takes_commands(cmd)) return;
    VkRenderingInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    info.renderArea = {{0, 0}, {src->width, src->height}};
    info.layerCount = 1;
    VkRenderingAttachmentInfo attachment{};
    attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    VkRenderingAttachmentInfo stencil{};
    stencil.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.imageView = src->view;
    attachment.resolveImageView = dst->view;
    if (is_depth_format(src->format)) {
        // The Average case still goes ahead after the assert, resolved from sample zero.
        if (mode == EResolveMode::Average)
            QEL_ASSERT_MSG("Vulkan API::cmdb_resolve_render_texture EResolveMode::Average unsupported for depth.");
        require_access(cmd, src, kDepthResolveAccess);
        require_access(cmd, dst, kDepthResolveAccess);
        attachment.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        attachment.resolveImageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        // Depth cannot be averaged: sample zero stands in.
        attachment.resolveMode =
            mode == EResolveMode::Average ? VK_RESOLVE_MODE_SAMPLE_ZERO_BIT : to_vk_resolve_mode(mode);
        info.pDepthAttachment = &attachment;
        // Stencil is always resolved from sample zero, whatever mode is asked for depth.
        if (has_stencil(src->format)) {
            stencil = attachment;
            stencil.resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
            info.pStencilAttachment = &stencil;
        }
    } else {
        // Colour sources and destinations are both tracked as colour targets, which puts them in
        // the colour-attachment layout given below.
        require_texture(cmd, src, EResourceUse::ColorTarget);
        require_texture(cmd, dst, EResourceUse::ColorTarget);
        attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        attachment.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        attachment.resolveMode = to_vk_resolve_mode(mode);
        info.colorAttachmentCount = 1;
        info.pColorAttachments = &attachment;
    }
    // An unknown mode resolves nothing rather than pass an invalid mode on.
    if (attachment.resolveMode == VkResolveModeFlagBits(0x7FFFFFFF)) return;
    // The barriers requested above are recorded only here, once the mode is known to be valid.
    flush_barriers(cmd);
    {
        const heap_faults::FragileDriverCall copied(1);
        vkCmdBeginRendering(cmd->commandBuffer, &info);
    }
    // Ending the rendering performs the resolve.
    vkCmdEndRendering(cmd->commandBuffer);
}

// ---- explicit barriers and present -------------------------------------

void cmdb_buffer_barrier(CommandBuffer* cmd, GraphicsBuffer* buffer) {
    // A video-encode buffer is made visible whole to transfer reads, which copy the encoded bytes
    // out. It waits on all stages, with the source access set by the encoder in use.
    if (!takes_commands(cmd)) return;
    if (any(buffer->flags & EGraphicsBufferFlags::VideoEncode)) {
        // Under x264 the bytes arrive by a copy.
        const VkAccessFlags2 source = uses_vulkan_video(buffer->device) ? VK_ACCESS_2_VIDEO_ENCODE_WRITE_BIT_KHR
                                                                        : VK_ACCESS_2_TRANSFER_WRITE_BIT;
        push_whole_buffer_barrier(cmd, buffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, source,
                                  VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        return;
    }
    // Shader writes are also read back by copies: make them visible to transfers too.
    VkAccessFlags2 destination =
        VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_TRANSFER_READ_BIT;
    if (any(buffer->flags & EGraphicsBufferFlags::Indirect)) destination |= VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT;
    // Buffer binds are not tracked: whatever stage wrote it is waited for.
    buffer->access.writeStages |= VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    buffer->access.writeAccess |= VK_ACCESS_2_SHADER_WRITE_BIT;
    // The barrier makes the recorded writes visible to later shader reads, shader writes and copy
    // reads in any stage.
    make_visible(cmd, buffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, destination);
}

void cmdb_texture_barrier(CommandBuffer* cmd, Texture* texture) {
    // Does nothing when the recording takes no commands.
    if (takes_commands(cmd)) make_visible(cmd, texture);
}

// A render texture is handled like any other texture.
void cmdb_render_texture_barrier(CommandBuffer* cmd, RenderTexture* texture) { cmdb_texture_barrier(cmd, texture); }

void cmdb_present(CommandBuffer* cmd, RenderTexture* image, SwapChain* swap_chain) {
    // Noted even in a failed recording: its refused submission still gives
    // the acquired image's signal back (the transition itself is not recorded).
    transition_image_layout(cmd, image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    // presents and swapChain tell submission which swap chain image to present.
    cmd->presents = 1;
    cmd->swapChain = swap_chain;
}

// ---- acceleration-structure builds -------------------------------------

namespace {

// One build for every structure of the list, each TLAS after the copy of
// its uploaded instances; then the build-completion barrier.
template <typename Structure>
void build_structures(CommandBuffer* cmd, Structure* const* list, uint32_t count) {
    // Every structure is checked before anything is recorded, so a refused list changes no state.
    // A null list is refused as well.
    if (!takes_commands(cmd) || count == 0) return;
    // A structure that was never made has no build description to hand over.
    for (uint32_t i = 0; i < count; ++i) {
        if (list && list[i]) continue;
        QEL_LOG_ERROR("Vulkan API", "A build of %u acceleration structures refused: structure %u was not made.", count,
                      i);
        fail_recording(cmd, nullptr);
        return;
    }
    // One build description and one range pointer per structure. Each range points at the
    // structure's own buildRange, so the structures must outlive the build call.
    ScratchArray<VkAccelerationStructureBuildGeometryInfoKHR> infos(count);
    ScratchArray<const VkAccelerationStructureBuildRangeInfoKHR*> ranges(count);
    if (infos.size() != count || ranges.size() != count) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: a build of %u acceleration structures refused.", count);
        fail_recording(cmd, nullptr);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // if constexpr limits the instance copy to TLAS builds; a BLAS list never calls it.
        if constexpr (std::is_same_v<Structure, TLAS>) upload_tlas_instance_copy(cmd, list[i]);
        infos[i] = list[i]->buildInfo;
        ranges[i] = &list[i]->buildRange;
    }
    // This flush records the write barriers that follow the instance copies, so each TLAS build
    // reads its copied instances.
    flush_barriers(cmd);
    if (!recording(cmd)) return;  // an instance copy's barrier found no room
    const heap_faults::FragileDriverCall copied(1);
    cmd->device->rt.vkCmdBuildAccelerationStructuresKHR(cmd->commandBuffer, infos.size(), infos.data(), ranges.data());
    // The build barrier comes after every build, so later work of any kind sees the finished
    // structures.
    push_build_barrier(cmd);
}

}  // namespace

// A single structure is passed as a one-element list through the address of its pointer.
void cmdb_build_blas(CommandBuffer* cmd, BLAS* blas) { build_structures(cmd, &blas, 1); }

void cmdb_build_blas_array(CommandBuffer* cmd, BLAS** list, uint32_t count) { build_structures(cmd, list, count); }

void cmdb_build_tlas(CommandBuffer* cmd, TLAS* tlas) { build_structures(cmd, &tlas, 1); }

void cmdb_build_tlas_array(CommandBuffer* cmd, TLAS** list, uint32_t count) { build_structures(cmd, list, count); }

// ---- timestamps and markers --------------------------------------------

void cmdb_begin_time_query(CommandBuffer* cmd, TimeQuery* query) {
    // A null query is ignored. written is cleared before the recording check, so a query in a
    // recording that takes no commands reads as unwritten.
    if (!query) return;
    // A query of a recording that never runs has nothing to read.
    query->written = false;
    if (!takes_commands(cmd)) return;
    // Both queries, 0 for the start and 1 for the end, are reset in the command buffer before the
    // first timestamp is written.
    vkCmdResetQueryPool(cmd->commandBuffer, query->pool, 0, 2);
    vkCmdWriteTimestamp(cmd->commandBuffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, query->pool, 0);
}

void cmdb_end_time_query(CommandBuffer* cmd, TimeQuery* query) {
    if (!query || !takes_commands(cmd)) return;
    // written is set only when the end timestamp is actually recorded.
    vkCmdWriteTimestamp(cmd->commandBuffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, query->pool, 1);
    query->written = true;
}

// On this backend, markers record nothing.
void cmdb_begin_marker(CommandBuffer*, const char*, const float4*) {}

void cmdb_end_marker(CommandBuffer*) {}

}  // namespace qel::vk_backend
