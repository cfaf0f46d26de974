// Command buffers: lifecycle, the pending-barrier batch and image layouts.
#include "gpu/vulkan/vk_command_buffer.h"

#include <cstring>

#include "core/heap_faults.h"
#include "core/hash.h"
#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_scratch.h"
#include "gpu/vulkan/vk_video.h"

namespace qel::vk_backend {

namespace {

// Resources a recording usually changes; more grow the list once.
constexpr uint32_t kSavedStateRoom = 128;

constexpr VkPipelineStageFlags2 kVideoEncodeStages = VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT |
                                                     VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT |
                                                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT |
                                                     VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR;

// The video-encode queue knows none of the other stages.
VkPipelineStageFlags2 queue_stages(const CommandBuffer* cmd, VkPipelineStageFlags2 stages) {
    if (cmd->type == ECommandBufferType::VideoEncode && (stages & ~kVideoEncodeStages))
        return VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    return stages;
}

void reset_written(DescriptorPool* pool, uint32_t frame_id) {
    if (pool->writtenFrameId == frame_id) return;
    for (Vector<uint32_t>& set : pool->written)
        for (uint32_t& count : set) count = 0;
    pool->writtenFrameId = frame_id;
}

// The next pool takes over every descriptor written into `from` in this frame.
// False, with `to` not taken as this frame's, when there was no room for the copies.
bool copy_written(VulkanDevice* device, DescriptorPool* from, DescriptorPool* to, uint32_t frame_id) {
    uint32_t total = 0;
    if (from->writtenFrameId == frame_id)
        for (const Vector<uint32_t>& set : from->written)
            for (uint32_t count : set) total += count ? 1 : 0;
    ScratchArray<VkCopyDescriptorSet> copies(total);
    if (copies.size() != total) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room to copy %u descriptor bindings into the next pool.", total);
        return false;
    }
    reset_written(to, frame_id);
    if (total == 0) return true;
    uint32_t n = 0;
    for (uint32_t s = 0; s < from->written.size(); ++s) {
        for (uint32_t b = 0; b < from->written[s].size(); ++b) {
            const uint32_t count = from->written[s][b];
            if (!count) continue;
            VkCopyDescriptorSet& c = copies[n++];
            c.sType = VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET;
            c.srcSet = from->sets[s];
            c.srcBinding = b;
            c.dstSet = to->sets[s];
            c.dstBinding = b;
            c.descriptorCount = count;
            to->written[s][b] = count;
        }
    }
    vkUpdateDescriptorSets(device->device, 0, nullptr, n, copies.data());
    return true;
}

DescriptorPool* acquire(VulkanDevice* device, PipelineLayout* layout, PipelineDescriptors& d, uint32_t frame_id) {
    if (frame_id != d.frameId) {
        // A new frame reuses the pools made by earlier ones from the start.
        d.cursor = 0;
        d.frameId = frame_id;
        d.cursorRecorded = false;
    } else if (d.cursorRecorded) {
        // Recorded work binds the sets at the cursor: leave them intact.
        d.cursor += 1;
        d.cursorRecorded = false;
    }
    // Without its pool, or the descriptors it takes over, the binds that
    // follow are refused; a later acquisition tries again.
    if (d.cursor == d.pools.size() && layout->setLayouts.size() > 0) {
        DescriptorPool* made = create_descriptor_pool(device, layout);
        if (!made) return nullptr;  // logged by the maker
        if (!d.pools.push_back(made)) {
            QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for one more descriptor pool.");
            destroy_descriptor_pool(made);
            return nullptr;
        }
        if (d.cursor > 0 && !copy_written(device, d.pools[d.cursor - 1], d.pools[d.cursor], frame_id)) return nullptr;
    } else if (d.cursor < d.pools.size() && d.cursor > 0 && d.pools[d.cursor]->writtenFrameId != frame_id) {
        if (!copy_written(device, d.pools[d.cursor - 1], d.pools[d.cursor], frame_id)) return nullptr;
    }
    if (d.cursor >= d.pools.size()) return nullptr;
    DescriptorPool* pool = d.pools[d.cursor];
    reset_written(pool, frame_id);
    return pool;
}

}  // namespace

// ---- lifecycle ---------------------------------------------------------

CommandBuffer* create_command_buffer(VulkanDevice* device, ECommandBufferType type) {
    Allocator* allocator = GraphicsAPI::get_allocator();
    CommandBuffer* cmd = allocator->make_new<CommandBuffer>(allocator);
    if (!cmd) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for a command buffer record.");
        return nullptr;
    }
    cmd->device = device;
    cmd->type = type;
    // The batch's room is made once, so that recording allocates nothing.
    if (!cmd->memoryBarriers.reserve(8) || !cmd->bufferBarriers.reserve(16) || !cmd->imageBarriers.reserve(32) ||
        !cmd->pendingImages.reserve(32) || !cmd->savedStates.reserve(kSavedStateRoom)) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for a command buffer's barrier batch.");
        allocator->make_delete(cmd);
        return nullptr;
    }

    VkCommandPoolCreateInfo info{};

    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    if (type == ECommandBufferType::Graphics) {
        info.queueFamilyIndex = uint32_t(device->graphicsFamily);
    } else if (type == ECommandBufferType::VideoEncode) {
        info.queueFamilyIndex = uint32_t(device->videoFamily);
    } else {
        QEL_ASSERT_MSG("VulkanAPI: Unsupported command buffer type.");
        info.queueFamilyIndex = 0;
    }
    // A record without its pool or buffer would be recorded into and
    // submitted as if it were one: nothing is handed out.
    if (vkCreateCommandPool(device->device, &info, allocation_callbacks(), &cmd->pool) != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to create the command pool of a command buffer.");
        cmd->pool = VK_NULL_HANDLE;
        destroy_command_buffer(cmd);
        return nullptr;
    }
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = cmd->pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkResult result = injected_result(EVkCall::AllocateCommandBuffers);
    if (result == VK_SUCCESS) result = vkAllocateCommandBuffers(device->device, &alloc, &cmd->commandBuffer);
    if (result != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to allocate a command buffer (VkResult %d).", result);
        cmd->commandBuffer = VK_NULL_HANDLE;
        destroy_command_buffer(cmd);
        return nullptr;
    }
    return cmd;
}

void destroy_command_buffer(CommandBuffer* cmd) {
    if (!cmd) return;
    VkDevice device = cmd->device->device;
    // A recording destroyed unsubmitted never runs.
    restore_saved_states(cmd);
    if (cmd->commandBuffer) vkFreeCommandBuffers(device, cmd->pool, 1, &cmd->commandBuffer);
    if (cmd->pool) vkDestroyCommandPool(device, cmd->pool, allocation_callbacks());
    cmd->allocator->make_delete(cmd);
}

void reset_command_buffer(CommandBuffer* cmd) {
    cmd->frameId += 1;
    for (RenderTexture*& target : cmd->renderTargets) target = nullptr;
    cmd->renderTargetCount = 0;
    for (bool& clear : cmd->clearOnBegin) clear = false;
    cmd->presents = 0;
    cmd->swapChain = nullptr;
    // An accepted submission emptied the list: what is left was never
    // submitted, and after the reset it never runs.
    restore_saved_states(cmd);
    cmd->recordingFailed = false;
    cmd->state = ERecordingState::Idle;
    // A buffer the driver could not reset or begin takes no commands (see
    // recording) and its submission is refused; the next reset tries again.
    if (vkResetCommandBuffer(cmd->commandBuffer, 0) != VK_SUCCESS) {
        fail_recording(cmd, "Failed to reset the command buffer");
        return;
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    VkResult result = injected_result(EVkCall::BeginCommandBuffer);
    if (result == VK_SUCCESS) result = vkBeginCommandBuffer(cmd->commandBuffer, &begin);
    if (result != VK_SUCCESS) {
        fail_recording(cmd, "Failed to begin the command buffer's recording");
        return;
    }
    cmd->state = ERecordingState::Recording;
}

void close_command_buffer(CommandBuffer* cmd) {
    // Only a recording closes: a second close, or the close of a buffer
    // never begun, ends nothing at the driver.
    if (cmd->state != ERecordingState::Recording) return;
    flush_target_clears(cmd);
    flush_barriers(cmd);
    const bool whole = recording(cmd);
    cmd->state = ERecordingState::Closed;
    // A failed recording is never closed at the driver: it is refused at its
    // submission and reset before it records again.
    if (!whole) return;
    // A buffer the driver could not close is invalid: it must not reach the queue.
    VkResult result = injected_result(EVkCall::EndCommandBuffer);
    if (result == VK_SUCCESS) result = vkEndCommandBuffer(cmd->commandBuffer);
    if (result != VK_SUCCESS) fail_recording(cmd, "Failed to close command buffer");
}

bool takes_commands(CommandBuffer* cmd) {
    if (recording(cmd)) return true;
    if (cmd && cmd->state != ERecordingState::Recording)
        fail_recording(cmd, cmd->state == ERecordingState::Closed
                                ? "Work given to a closed command buffer was refused"
                                : "Work given to a command buffer that was not begun was refused");
    return false;
}

void fail_recording(CommandBuffer* cmd, const char* what) {
    if (cmd->recordingFailed) return;
    if (what) QEL_LOG_ERROR("Vulkan API", "%s; the recording has failed and is not submitted.", what);
    cmd->recordingFailed = true;
    cmd->refusedWork += 1;
    // A batch missing a barrier must never be recorded.
    clear_pending_barriers(cmd);
}

// ---- states kept for work that does not run ----------------------------

namespace {

// Empties the resource's entry in the list that keeps it.
void unlist(Texture* texture) {
    texture->savedIn->savedStates[texture->savedEntry].texture = nullptr;
    texture->savedIn = nullptr;
}

void unlist(GraphicsBuffer* buffer) {
    buffer->savedIn->savedStates[buffer->savedEntry].buffer = nullptr;
    buffer->savedIn = nullptr;
}

template <typename R>
bool keep(CommandBuffer* cmd, R* resource, const SavedAccess& entry) {
    if (resource->savedIn == cmd) return true;
    if (!cmd->savedStates.push_back(entry)) {
        fail_recording(cmd, "Out of memory for a resource's saved state");
        return false;
    }
    // Kept by another recording still open: it moves here, so that this
    // recording's failure puts back what the other one left. A copy owed by
    // the other one moves too: copying the same instances twice is harmless.
    if (resource->savedIn) {
        cmd->savedStates[cmd->savedStates.size() - 1].tlas = resource->savedIn->savedStates[resource->savedEntry].tlas;
        unlist(resource);
    }
    resource->savedIn = cmd;
    resource->savedEntry = cmd->savedStates.size() - 1;
    return true;
}

}  // namespace

bool save_state(CommandBuffer* cmd, Texture* texture) {
    if (!texture->memory) return true;  // a swap-chain image
    SavedAccess entry;
    entry.texture = texture;
    entry.layout = texture->layout;
    entry.access = texture->access;
    return keep(cmd, texture, entry);
}

bool save_state(CommandBuffer* cmd, GraphicsBuffer* buffer) {
    SavedAccess entry;
    entry.buffer = buffer;
    entry.access = buffer->access;
    return keep(cmd, buffer, entry);
}

void restore_saved_states(CommandBuffer* cmd) {
    // Barriers still waiting belong to the same work.
    clear_pending_barriers(cmd);
    for (uint32_t i = cmd->savedStates.size(); i-- > 0;) {
        const SavedAccess& saved = cmd->savedStates[i];
        if (Texture* texture = saved.texture) {
            texture->layout = saved.layout;
            texture->access = saved.access;
            texture->savedIn = nullptr;
        } else if (GraphicsBuffer* buffer = saved.buffer) {
            buffer->access = saved.access;
            buffer->savedIn = nullptr;
            if (saved.tlas) saved.tlas->uploaded = true;
        }
    }
    cmd->savedStates.clear();
    if (cmd->videoEncoder) settle_video_frames(cmd, false);
}

void drop_saved_states(CommandBuffer* cmd) {
    for (const SavedAccess& saved : cmd->savedStates) {
        if (saved.texture) saved.texture->savedIn = nullptr;
        if (saved.buffer) saved.buffer->savedIn = nullptr;
    }
    cmd->savedStates.clear();
    if (cmd->videoEncoder) settle_video_frames(cmd, true);
}

void forget_saved_state(Texture* texture) {
    CommandBuffer* cmd = texture->savedIn;
    if (!cmd) return;
    unlist(texture);
    // Every image with a barrier in the batch is kept by its recording.
    const uint32_t i = texture->pendingBarrier;
    if (i == kNoPendingBarrier || i >= cmd->imageBarriers.size()) return;
    const uint32_t last = cmd->imageBarriers.size() - 1;
    if (i != last) {
        cmd->imageBarriers[i] = cmd->imageBarriers[last];
        cmd->pendingImages[i] = cmd->pendingImages[last];
        cmd->pendingImages[i]->pendingBarrier = i;
    }
    cmd->imageBarriers.shrink(last);
    cmd->pendingImages.shrink(last);
    texture->pendingBarrier = kNoPendingBarrier;
}

void forget_saved_state(GraphicsBuffer* buffer) {
    CommandBuffer* cmd = buffer->savedIn;
    if (!cmd) return;
    unlist(buffer);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < cmd->bufferBarriers.size(); ++i)
        if (cmd->bufferBarriers[i].buffer != buffer->buffer) cmd->bufferBarriers[kept++] = cmd->bufferBarriers[i];
    cmd->bufferBarriers.shrink(kept);
}

// ---- the barrier batch -------------------------------------------------

namespace {

// Appends to a list of the batch. A batch that cannot grow goes out as it is
// (each of its barriers is whole, and no command came between them) and the
// new barrier starts the next one; with no room even then, the recording fails.
template <typename T>
void append(CommandBuffer* cmd, Vector<T>& list, const T& value, const char* what) {
    if (list.push_back(value)) return;
    flush_barriers(cmd);
    if (!list.push_back(value)) fail_recording(cmd, what);
}

// Room for one more image barrier and its owner, which go in together.
bool image_room(CommandBuffer* cmd) {
    const uint32_t n = cmd->imageBarriers.size() + 1;
    return cmd->imageBarriers.reserve(n) && cmd->pendingImages.reserve(n);
}

}  // namespace

void flush_barriers(CommandBuffer* cmd) {
    if (cmd->memoryBarriers.empty() && cmd->bufferBarriers.empty() && cmd->imageBarriers.empty()) return;
    if (!recording(cmd)) {
        clear_pending_barriers(cmd);
        return;
    }
    VkDependencyInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    info.memoryBarrierCount = cmd->memoryBarriers.size();
    info.pMemoryBarriers = cmd->memoryBarriers.data();
    info.bufferMemoryBarrierCount = cmd->bufferBarriers.size();
    info.pBufferMemoryBarriers = cmd->bufferBarriers.data();
    info.imageMemoryBarrierCount = cmd->imageBarriers.size();
    info.pImageMemoryBarriers = cmd->imageBarriers.data();
    const heap_faults::FragileDriverCall copied(1);
    vkCmdPipelineBarrier2(cmd->commandBuffer, &info);
    clear_pending_barriers(cmd);
}

void clear_pending_barriers(CommandBuffer* cmd) {
    for (Texture* texture : cmd->pendingImages) texture->pendingBarrier = kNoPendingBarrier;
    cmd->memoryBarriers.clear();
    cmd->bufferBarriers.clear();
    cmd->imageBarriers.clear();
    cmd->pendingImages.clear();
}

void push_memory_barrier(CommandBuffer* cmd, const VkMemoryBarrier2& barrier) {
    VkMemoryBarrier2 b = barrier;
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    b.srcStageMask = queue_stages(cmd, b.srcStageMask);
    b.dstStageMask = queue_stages(cmd, b.dstStageMask);
    if (cmd->recordingFailed) return;
    if (cmd->memoryBarriers.empty()) {
        append(cmd, cmd->memoryBarriers, b, "Out of memory for a memory barrier");
        return;
    }
    VkMemoryBarrier2& merged = cmd->memoryBarriers[0];
    merged.srcStageMask |= b.srcStageMask;
    merged.srcAccessMask |= b.srcAccessMask;
    merged.dstStageMask |= b.dstStageMask;
    merged.dstAccessMask |= b.dstAccessMask;
}

void push_buffer_barrier(CommandBuffer* cmd, const VkBufferMemoryBarrier2& barrier) {
    VkBufferMemoryBarrier2 b = barrier;
    b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2;
    b.srcStageMask = queue_stages(cmd, b.srcStageMask);
    b.dstStageMask = queue_stages(cmd, b.dstStageMask);
    if (cmd->recordingFailed) return;
    append(cmd, cmd->bufferBarriers, b, "Out of memory for a buffer barrier");
}

void push_image_barrier(CommandBuffer* cmd, Texture* texture, const VkImageMemoryBarrier2& barrier) {
    VkImageMemoryBarrier2 b = barrier;
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = queue_stages(cmd, b.srcStageMask);
    b.dstStageMask = queue_stages(cmd, b.dstStageMask);
    if (cmd->recordingFailed) return;
    // Callers change the layout right after (video pictures among them).
    if (!save_state(cmd, texture)) return;
    if (texture->pendingBarrier == kNoPendingBarrier) {
        if (!image_room(cmd)) {
            flush_barriers(cmd);
            if (!image_room(cmd)) {
                fail_recording(cmd, "Out of memory for an image barrier");
                return;
            }
        }
        const uint32_t index = cmd->imageBarriers.size();
        // Both fit the room made above.
        if (!cmd->imageBarriers.push_back(b) || !cmd->pendingImages.push_back(texture)) {
            fail_recording(cmd, "Out of memory for an image barrier");
            return;
        }
        texture->pendingBarrier = index;
        return;
    }
    if (texture->pendingBarrier >= cmd->imageBarriers.size()) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return;
    }
    // One entry per image: the first barrier's old layout, the last one's new layout.
    VkImageMemoryBarrier2& merged = cmd->imageBarriers[texture->pendingBarrier];
    merged.newLayout = b.newLayout;
    merged.srcStageMask |= b.srcStageMask;
    merged.srcAccessMask |= b.srcAccessMask;
    merged.dstStageMask |= b.dstStageMask;
    merged.dstAccessMask |= b.dstAccessMask;
}

void push_whole_buffer_barrier(CommandBuffer* cmd, GraphicsBuffer* buffer, VkPipelineStageFlags2 src_stage,
                               VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
    VkBufferMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2;
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.buffer = buffer->buffer;
    b.offset = 0;
    b.size = VK_WHOLE_SIZE;
    push_buffer_barrier(cmd, b);
}

void push_transfer_write_barrier(CommandBuffer* cmd, GraphicsBuffer* buffer) {
    // Copies into buffers are made visible to every later use at once.
    make_visible(cmd, buffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// ---- binding lookup and descriptor sets --------------------------------

bool find_binding(const ShaderBindingMap& map, const char* name, ShaderBinding& out) {
    if (map.empty() || !name) return false;
    auto it = map.find(name);
    if (it == map.end()) return false;
    out = it->value;
    return true;
}

DescriptorPool* acquire_descriptor_sets(ComputeShader* shader, uint32_t frame_id) {
    return acquire(shader->device, shader->layout, shader->descriptors, frame_id);
}

DescriptorPool* acquire_descriptor_sets(GraphicsPipeline* pipeline, uint32_t frame_id) {
    return acquire(pipeline->device, pipeline->layout, pipeline->descriptors, frame_id);
}

DescriptorPool* acquire_descriptor_sets(RTPipeline* pipeline, uint32_t frame_id) {
    return acquire(pipeline->device, pipeline->layout, pipeline->descriptors, frame_id);
}

DescriptorPool* current_descriptor_pool(CommandBuffer* cmd, PipelineLayout* layout, PipelineDescriptors& d) {
    // Only a pool acquired in this frame holds this frame's bindings: one
    // whose copies failed, or one an earlier frame wrote, is acquired again.
    if (d.cursor < d.pools.size() && d.frameId == cmd->frameId && d.pools[d.cursor]->writtenFrameId == cmd->frameId)
        return d.pools[d.cursor];
    // No bind since the cursor moved: take a pool now rather than read past the list.
    return acquire(cmd->device, layout, d, cmd->frameId);
}

uint32_t get_refused_work_count(CommandBuffer* cmd) { return cmd ? cmd->refusedWork : 0; }

namespace {

bool in_recording(const CommandBuffer* cmd, const void* in, uint32_t frame_id) {
    return in == cmd && frame_id == cmd->frameId;
}

// The refusals of another recording no longer count. A recording since the
// last one with refusals ran the pipeline's work whole: what was logged is
// forgotten, so the cause is said again.
void refusals_of(CommandBuffer* cmd, PipelineDescriptors& d) {
    if (in_recording(cmd, d.refusedIn, d.refusedFrameId)) return;
    d.refusedIn = cmd;
    d.refusedFrameId = cmd->frameId;
    d.refusedCount = 0;
    if (d.cleanIn && !in_recording(cmd, d.cleanIn, d.cleanFrameId)) {
        d.reportedCount = 0;
        d.unlistedReported = false;
        d.workReported = false;
    }
    d.cleanIn = nullptr;
}

// The last logged refusal whose cause an earlier one has too (the room when
// there is none).
uint32_t repeated_cause(const PipelineDescriptors& d) {
    for (uint32_t i = d.reportedCount; i-- > 1;)
        for (uint32_t j = 0; j < i; ++j)
            if (d.reportedCause[j] == d.reportedCause[i]) return i;
    return PipelineDescriptors::kRefusalRoom;
}

// False when the refusal (`cause`: operation, binding and kind; `detail`)
// was logged already; else it is kept and the caller logs it. With the list
// full, a new detail of a listed cause is not logged (a lasting fault whose
// offset changes fills the list with one cause), but a new cause still is, in
// the place of a detail of a cause listed twice; one line says what is not
// listed.
bool first_report(PipelineDescriptors& d, uint64_t cause, uint64_t detail, const char* op, const char* name) {
    bool listed = false;
    for (uint32_t i = 0; i < d.reportedCount; ++i) {
        if (d.reportedCause[i] != cause) continue;
        if (d.reportedDetail[i] == detail) return false;
        listed = true;
    }
    constexpr uint32_t kRoom = PipelineDescriptors::kRefusalRoom;
    uint32_t slot = d.reportedCount;
    if (slot == kRoom && !listed) slot = repeated_cause(d);
    if (slot == kRoom) {
        if (!d.unlistedReported)
            QEL_ASSERT_MSG("Vulkan API: %s refused binding %s; further refusals of its pipeline are not listed.", op,
                           name);
        d.unlistedReported = true;
        return false;
    }
    if (slot == d.reportedCount) d.reportedCount += 1;
    d.reportedCause[slot] = cause;
    d.reportedDetail[slot] = detail;
    return true;
}

}  // namespace

bool refuse_binding(CommandBuffer* cmd, PipelineDescriptors& d, const ShaderBindingMap& map, const char* name,
                    const char* op, ERefusal kind, uint64_t detail) {
    ShaderBinding binding = kEmptyShaderBinding;
    // A name the programs do not declare is read by none of them.
    if (!find_binding(map, name, binding)) return true;
    refusals_of(cmd, d);
    const uint32_t key = binding_set(binding) << 16 | binding_number(binding);
    const uint64_t cause[3] = {fnv1a_64(op, std::strlen(op), false), key, uint64_t(kind)};
    const bool report = first_report(d, fnv1a_64_bytes(cause, sizeof(cause)), detail, op, name);
    constexpr uint32_t kRoom = PipelineDescriptors::kRefusalRoom;
    const uint32_t kept = d.refusedCount < kRoom ? d.refusedCount : kRoom;
    for (uint32_t i = 0; i < kept; ++i)
        if (d.refused[i] == key) return report;
    if (d.refusedCount < kRoom) d.refused[d.refusedCount] = key;
    // One past the room: no later bind clears it.
    if (d.refusedCount <= kRoom) d.refusedCount += 1;
    return report;
}

void accept_binding(CommandBuffer* cmd, PipelineDescriptors& d, uint32_t set, uint32_t number) {
    if (!in_recording(cmd, d.refusedIn, d.refusedFrameId) || d.refusedCount == 0 ||
        d.refusedCount > PipelineDescriptors::kRefusalRoom)
        return;
    const uint32_t key = set << 16 | number;
    for (uint32_t i = 0; i < d.refusedCount; ++i) {
        if (d.refused[i] != key) continue;
        d.refused[i] = d.refused[d.refusedCount - 1];
        d.refusedCount -= 1;
        return;
    }
}

bool refuse_work(CommandBuffer* cmd, PipelineDescriptors& d, const char* op) {
    // A failed recording never runs: nothing more goes into it.
    if (cmd->recordingFailed) return true;
    const bool refusedHere = in_recording(cmd, d.refusedIn, d.refusedFrameId);
    if (!refusedHere || d.refusedCount == 0) {
        // Work with no refusal in its recording: a candidate for a whole one.
        if (!refusedHere && !d.cleanIn) {
            d.cleanIn = cmd;
            d.cleanFrameId = cmd->frameId;
        }
        return false;
    }
    if (!d.workReported) QEL_ASSERT_MSG("Vulkan API: %s refused: a bind of its pipeline was refused.", op);
    d.workReported = true;
    fail_recording(cmd, nullptr);
    return true;
}

}  // namespace qel::vk_backend
