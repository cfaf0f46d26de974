#pragma once
// The command buffer record, its pending-barrier batch, image layout tracking
// and the descriptor-set acquisition that binding by name uses.
#include <vulkan/vulkan.h>

#include <cstdint>

#include "core/vector.h"
#include "gpu/resource_use.h"
#include "gpu/vulkan/vk_pipeline.h"
#include "gpu/vulkan/vk_types.h"

namespace qel {

// The tracked state a resource had before the recording first changed it.
// Recording updates the state as if the recorded work had run; when it does
// not run, the saved states are put back.
struct SavedAccess {
    Texture* texture = nullptr;       // one of the two; neither once it was destroyed
    GraphicsBuffer* buffer = nullptr;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    AccessState access;
    // The buffer is this TLAS's instance buffer and the recording copies its
    // uploaded instances into it: the copy is owed again if the work does not run.
    TLAS* tlas = nullptr;
};

// Where a command buffer is in its cycle: recording from a successful begin
// (reset_command_buffer) until its close; only a closed recording is submitted.
enum class ERecordingState : uint8_t { Idle, Recording, Closed };

struct CommandBuffer {
    explicit CommandBuffer(Allocator* a)
        : allocator(a), memoryBarriers(a), bufferBarriers(a), imageBarriers(a), pendingImages(a), savedStates(a) {}

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    ECommandBufferType type = ECommandBufferType::Graphics;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    Vector<VkMemoryBarrier2> memoryBarriers;       // at most one entry
    Vector<VkBufferMemoryBarrier2> bufferBarriers;
    Vector<VkImageMemoryBarrier2> imageBarriers;   // at most one entry per image
    Vector<Texture*> pendingImages;                // owner of each image barrier
    // One entry per resource whose tracked state this recording changed, in
    // the order of the first changes; its room is kept from one recording to
    // the next. Emptied when the submission is accepted (the work runs), put
    // back last first when the work cannot run (see restore_saved_states).
    Vector<SavedAccess> savedStates;
    uint32_t frameId = 0;
    int32_t viewportX = 0;
    int32_t viewportY = 0;
    uint32_t viewportWidth = 0;
    uint32_t viewportHeight = 0;
    RenderTexture* renderTargets[4] = {};
    uint32_t renderTargetCount = 0;
    // Clears of the bound targets that the next rendering does as it begins.
    bool clearOnBegin[4] = {};
    VkClearValue clearValues[4] = {};
    uint8_t presents = 0;
    SwapChain* swapChain = nullptr;
    // The video encoder whose state this recording moved on (see
    // settle_video_frames).
    VideoEncoder* videoEncoder = nullptr;
    // Recordings failed over the command buffer's life, each counted once:
    // a caller whose work added to it failed. Never reset, so a recording
    // closed and begun again in the middle of a view (the denoiser's) keeps
    // what was refused before.
    uint32_t refusedWork = 0;
    // The recording lost work it needed (work refused: no pipeline, no
    // descriptor pool, a refused bind, a constant upload or copy regions that
    // could not be made; a barrier with no room even in an emptied batch; a
    // command outside the recording; the driver could not begin or close it):
    // its batch is dropped, no more work goes in, and its submission is
    // refused, so half of the work never runs. Cleared when a recording begins.
    bool recordingFailed = false;
    // A failed recording's refused submission was said; a lasting failure
    // says it once, until a submission is accepted.
    bool failureReported = false;
    ERecordingState state = ERecordingState::Idle;
};

namespace vk_backend {

// True while commands may go into the command buffer: the driver made it and
// began its recording, it is not closed, and nothing has failed the recording
// since. Every operation that records a command asks this first and otherwise
// does nothing, tracked access state included, until the next reset begins a
// recording.
inline bool recording(const CommandBuffer* cmd) {
    return cmd && cmd->commandBuffer != VK_NULL_HANDLE && cmd->state == ERecordingState::Recording &&
           !cmd->recordingFailed;
}

// recording(), asked by an operation that was given work to record: work
// given to a buffer that was never begun or is closed already is refused and
// fails the recording, so that what the caller meant to submit never runs
// without it.
bool takes_commands(CommandBuffer* cmd);

// Marks the recording failed (see recordingFailed), once per recording:
// logs `what` (none when null: the caller said why), adds one to the refused
// work and drops the pending batch.
void fail_recording(CommandBuffer* cmd, const char* what);

// Keeps the resource's tracked state before the recording first changes it.
// False, with the recording failed, when the list found no room: the caller
// then changes nothing. Swap-chain images are not kept: a recording of one
// that does not run drops its present and the chain is made anew.
bool save_state(CommandBuffer* cmd, Texture* texture);
bool save_state(CommandBuffer* cmd, GraphicsBuffer* buffer);
// The recording's work will never run (its recording failed, its submission
// was refused or failed, or it is reset or destroyed unsubmitted): every saved
// state is put back, last first, so the tracked state is the device's again,
// and a TLAS whose instance copy it held copies them at its next build.
void restore_saved_states(CommandBuffer* cmd);
// The submission was accepted: the recorded states are the device's.
void drop_saved_states(CommandBuffer* cmd);
// A resource destroyed while a recording keeps its state: its entry is
// emptied and a barrier of it waiting in the batch is dropped, so nothing
// reaches the destroyed record or hands the driver its handle.
void forget_saved_state(Texture* texture);
void forget_saved_state(GraphicsBuffer* buffer);
void flush_barriers(CommandBuffer* cmd);
void clear_pending_barriers(CommandBuffer* cmd);
void push_memory_barrier(CommandBuffer* cmd, const VkMemoryBarrier2& barrier);
void push_buffer_barrier(CommandBuffer* cmd, const VkBufferMemoryBarrier2& barrier);
void push_image_barrier(CommandBuffer* cmd, Texture* texture, const VkImageMemoryBarrier2& barrier);
// Moves the image into `layout` for the layout's usual access (attachment,
// transfer, or any shader access for GENERAL).
void transition_image_layout(CommandBuffer* cmd, Texture* texture, VkImageLayout layout);

// The one place barriers are derived (vk_resource_access.cpp): the recorded
// work is about to access the resource in `stages` with `access` (in
// `layout` for images). Pushes the barrier the tracked state calls for, none
// for a read that already sees the last write, and updates the state.
struct ResourceAccess {
    VkPipelineStageFlags2 stages = 0;
    VkAccessFlags2 access = 0;
    VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL;
    bool writes = false;
};
void require_access(CommandBuffer* cmd, Texture* texture, const ResourceAccess& a);
void require_access(CommandBuffer* cmd, GraphicsBuffer* buffer, const ResourceAccess& a);
// The access of a declared use by programs of `stages`.
ResourceAccess resource_access(EResourceUse use, EShaderStages stages, bool depth_format);
VkPipelineStageFlags2 shader_stage_flags(EShaderStages stages);
// Everything before is made visible to every later shader access (the
// explicit barrier operations), or, for `full`, to every later access.
void make_visible(CommandBuffer* cmd, Texture* texture);
void make_visible(CommandBuffer* cmd, GraphicsBuffer* buffer, VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access);
// State after a barrier made outside this derivation (video, swap chain).
void reset_access(Texture* texture, bool written);
void push_transfer_write_barrier(CommandBuffer* cmd, GraphicsBuffer* buffer);
// A barrier over the whole buffer, queue families ignored.
void push_whole_buffer_barrier(CommandBuffer* cmd, GraphicsBuffer* buffer, VkPipelineStageFlags2 src_stage,
                               VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access);

// Opens dynamic rendering on the command buffer's targets for one draw.
void begin_rendering(CommandBuffer* cmd, GraphicsPipeline* pipeline);
// Records the bound targets' clears still waiting for a rendering as clear
// commands of their own.
void flush_target_clears(CommandBuffer* cmd);

bool find_binding(const ShaderBindingMap& map, const char* name, ShaderBinding& out);

// Makes the pool at the pipeline's cursor valid for this frame and returns it
// (null for a pipeline without descriptor sets). Sets that recorded work
// already binds are never rewritten: the pipeline moves on to the next pool,
// which takes over the descriptors written so far in this frame.
DescriptorPool* acquire_descriptor_sets(ComputeShader* shader, uint32_t frame_id);
DescriptorPool* acquire_descriptor_sets(GraphicsPipeline* pipeline, uint32_t frame_id);
DescriptorPool* acquire_descriptor_sets(RTPipeline* pipeline, uint32_t frame_id);

// The pool whose sets the next draw, dispatch or trace binds (made when the
// cursor stands past the last pool); null, logged, when it could not be made.
DescriptorPool* current_descriptor_pool(CommandBuffer* cmd, PipelineLayout* layout, PipelineDescriptors& d);

// What was wrong with a refused bind. Its detail (element, offset, mip) is 0
// for several kinds, so the kind tells their refusals apart.
enum class ERefusal : uint32_t {
    NoResource,
    OutsidePool,  // no descriptor pool, or the binding's set outside it
    Element,
    Offset,
    Mip,
};

// A refused bind of `binding` (a binding of the pipeline's map; none when the
// name was not found) and a bind of it written after all. True when the
// caller logs the refusal: not while the same refusal (operation `op`, the
// binding, `kind` and `detail` of what was wrong), logged before, lasts, nor
// a new detail of a listed cause once the pipeline's list is full.
bool refuse_binding(CommandBuffer* cmd, PipelineDescriptors& d, const ShaderBindingMap& map, const char* name,
                    const char* op, ERefusal kind, uint64_t detail = 0);
void accept_binding(CommandBuffer* cmd, PipelineDescriptors& d, uint32_t set, uint32_t number);
// True, logged (once while the refusals last) and with the recording failed,
// when work of the pipeline would read a binding whose bind was refused in
// this recording: the caller records nothing. True in a recording that failed.
bool refuse_work(CommandBuffer* cmd, PipelineDescriptors& d, const char* op);

}  // namespace vk_backend
}  // namespace qel
