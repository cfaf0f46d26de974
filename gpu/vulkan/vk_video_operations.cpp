// The video slots of the graphics table: creation, the encode command, the
// statistics and the controls, shared by the Vulkan session and the CPU
// encoder. GOP position, IDR forcing and the rate values live here; each path
// only encodes.
#include "core/log.h"
#include "gpu/h264_level.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_video.h"

namespace qel::vk_backend {

namespace {

// Builds the rate-control chain inside the encoder record itself: rateControl points by pNext to
// h264RateControl and by pLayers to layer, and layer points by pNext to h264Layer. The chain
// therefore stays valid only while the record stays at one address. It sets constant bit rate with
// the average equal to the maximum, a whole-number frame rate over 1, GOP and IDR period both
// gopSize, no B frames and one temporal layer.
void fill_rate_control(VideoEncoder* e) {
    e->h264Layer = {};
    e->h264Layer.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_LAYER_INFO_KHR;
    e->layer = {};
    e->layer.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_LAYER_INFO_KHR;
    e->layer.pNext = &e->h264Layer;
    e->layer.averageBitrate = e->bitRate;
    e->layer.maxBitrate = e->bitRate;
    e->layer.frameRateNumerator = e->frameRate;
    e->layer.frameRateDenominator = 1;
    e->h264RateControl = {};
    e->h264RateControl.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_INFO_KHR;
    e->h264RateControl.flags = VK_VIDEO_ENCODE_H264_RATE_CONTROL_REGULAR_GOP_BIT_KHR |
                               VK_VIDEO_ENCODE_H264_RATE_CONTROL_REFERENCE_PATTERN_FLAT_BIT_KHR;
    e->h264RateControl.gopFrameCount = e->gopSize;
    e->h264RateControl.idrPeriod = e->gopSize;
    e->h264RateControl.consecutiveBFrameCount = 0;
    e->h264RateControl.temporalLayerCount = 1;
    e->rateControl = {};
    e->rateControl.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR;
    e->rateControl.pNext = &e->h264RateControl;
    e->rateControl.rateControlMode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR;
    e->rateControl.layerCount = 1;
    e->rateControl.pLayers = &e->layer;
    // A 200 ms buffer at the bit rate that starts at 100 ms, half full.
    e->rateControl.virtualBufferSizeInMs = 200;
    e->rateControl.initialVirtualBufferSizeInMs = 100;
}

}  // namespace

// Validates the arguments, then fills the record in order: size, GOP and rates first, because
// choose_h264_level and fill_rate_control read them; then the level, because the SPS built by the
// session takes levelIdc. Only then is the session for the device's path created.
VideoEncoder* create_video_encoder(VulkanDevice* device, uint32_t width, uint32_t height, uint32_t bit_rate,
                                   uint32_t frame_rate, uint32_t gop_size) {
    if (!device) return nullptr;
    // use_software_video_encode also sets this bit, so a device that encodes on the CPU passes
    // here.
    if (!(device->features & static_cast<uint32_t>(EDeviceFeature::VideoEncode))) {
        QEL_ASSERT_MSG("Vulkan API: The device cannot encode video.");
        return nullptr;
    }
    // A GOP of 0 frames has no IDR position to count to: no session is made.
    if (gop_size == 0) {
        QEL_ASSERT_MSG("Vulkan API: gopSize must be at least 1.");
        return nullptr;
    }
    // NV12 and 4:2:0 need whole chroma samples.
    if (width == 0 || height == 0 || (width & 1) || (height & 1)) {
        // A 1921x1080 request stops here, because one chroma sample covers two luma columns.
        QEL_ASSERT_MSG("Vulkan API: The video encoder needs an even, non-zero frame size, not %ux%u.", width, height);
        return nullptr;
    }
    if (frame_rate == 0 || bit_rate == 0) {
        QEL_ASSERT_MSG("Vulkan API: The video encoder needs a non-zero bit rate and frame rate.");
        return nullptr;
    }
    Allocator* allocator = GraphicsAPI::get_allocator();
    VideoEncoder* encoder = allocator->make_new<VideoEncoder>(allocator);
    if (!encoder) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for a video encoder record.");
        return nullptr;
    }
    encoder->device = device;
    encoder->width = width;
    encoder->height = height;
    encoder->gopSize = gop_size;
    encoder->bitRate = bit_rate;
    encoder->frameRate = frame_rate;
    const H264Level level = choose_h264_level(width, height, frame_rate, bit_rate);
    // An oversized stream is still created at the chosen level; the mismatch is only logged.
    if (!level.fits)
        QEL_LOG_WARNING("Vulkan API", "The video stream (%ux%u, %u fps, %u bit/s) exceeds the limits of level %u.%u.",
                        width, height, frame_rate, bit_rate, level.levelIdc / 10, level.levelIdc % 10);
    encoder->levelIdc = level.levelIdc;
    fill_rate_control(encoder);

    // uses_vulkan_video is false when the device was switched to software encoding or the session
    // entry point was not loaded; either case goes to x264.
    const bool made = uses_vulkan_video(device) ? create_vulkan_video_session(encoder)
                                                : create_software_video_session(encoder);
    if (!made) {
        // The record is handed to destroy_video_encoder even when the session was only partly
        // built. On the Vulkan path, each handle is released only if it was set.
        destroy_video_encoder(encoder);
        return nullptr;
    }
    return encoder;
}

// Unlinks the record from any recording first, so a later settle_video_frames on that recording
// finds no encoder. Then it picks the path by the software pointer, the same test every other
// operation uses.
void destroy_video_encoder(VideoEncoder* encoder) {
    if (!encoder) return;
    // A recording that still names the encoder must not reach its record.
    if (encoder->recordedIn && encoder->recordedIn->videoEncoder == encoder) encoder->recordedIn->videoEncoder = nullptr;
    if (encoder->software) destroy_software_video_session(encoder);
    else destroy_vulkan_video_session(encoder);
    encoder->allocator->make_delete(encoder);
}

void cmdb_encode_video_frame(CommandBuffer* cmd, VideoEncoder* encoder, Texture* input, GraphicsBuffer* bitstream) {
    // A recording that never runs encodes nothing: the encoder's frame count stays.
    if (!recording(cmd) || !encoder || !input || !bitstream) return;
    // The software pointer, not the device, selects the path, so each encoder keeps the path it
    // was created with.
    if (encoder->software) encode_software_video_frame(cmd, encoder, input, bitstream);
    else encode_vulkan_video_frame(cmd, encoder, input, bitstream);
}

uint32_t get_video_encode_stats(VideoEncoder* encoder) {
    if (!encoder) return 0;
    // On the Vulkan path this waits on the feedback query of the most recently recorded encode.
    return encoder->software ? software_video_encode_stats(encoder) : vulkan_video_encode_stats(encoder);
}

// Returns a pointer into the encoder's own vector. A reset on the Vulkan path rereads the sets
// into that vector (see coding_control), so a caller should copy the bytes rather than keep the
// pointer. A null encoder gives null and a size of 0.
const uint8_t* get_video_parameter_sets(VideoEncoder* encoder, uint32_t* size) {
    if (!encoder) {
        if (size) *size = 0;
        return nullptr;
    }
    if (size) *size = encoder->parameterSets.size();
    return encoder->parameterSets.data();
}

void set_video_encoder_bitrate(VideoEncoder* encoder, uint32_t bit_rate) {
    if (!encoder) return;
    if (bit_rate == 0) {
        QEL_ASSERT_MSG("Vulkan API: The video bit rate must not be 0.");
        return;
    }
    encoder->bitRate = bit_rate;
    // Edits the layer in place, so the chain's pointers stay as fill_rate_control set them. The
    // flag makes the next Vulkan encode send a rate-control-only command first.
    encoder->layer.averageBitrate = bit_rate;
    encoder->layer.maxBitrate = bit_rate;
    encoder->rateControlChanged = true;
}

void set_video_encoder_frame_rate(VideoEncoder* encoder, uint32_t frame_rate) {
    if (!encoder) return;
    if (frame_rate == 0) {
        QEL_ASSERT_MSG("Vulkan API: The video frame rate must not be 0.");
        return;
    }
    encoder->frameRate = frame_rate;
    // Only the numerator changes, because the denominator is fixed at 1.
    encoder->layer.frameRateNumerator = frame_rate;
    encoder->rateControlChanged = true;
}

void force_video_encoder_idr(VideoEncoder* encoder) {
    // Moves only the GOP position: the next plan is an IDR frame in slot 0. The session is not
    // reset, and the idr_pic_id toggle still applies.
    if (encoder) encoder->gopPosition = 0;
}

bool video_encoder_next_frame_is_idr(VideoEncoder* encoder) { return encoder && encoder->gopPosition == 0; }

// Derives everything from gopPosition p, so planning and advancing are separate and a plan can be
// used before the state moves on. With gopSize 4 and p 2, the plan is a P frame set up in slot 0
// with frame_num 2 and POC 4, referencing slot 1, which holds frame_num 1 and POC 2 and is not an
// IDR frame.
H264FramePlan plan_h264_frame(const VideoEncoder& e) {
    H264FramePlan plan;
    const uint32_t p = e.gopPosition;
    plan.idr = p == 0;
    plan.setupSlot = p & 1;
    plan.referenceSlot = 1 - plan.setupSlot;
    // After a reset both slots are inactive, so the begin info gets -1 and binds the picture
    // without claiming a slot.
    plan.beginSetupSlotIndex = e.slotActive[plan.setupSlot] ? int32_t(plan.setupSlot) : -1;
    plan.hasReference = p > 0;
    plan.frameNum = p & 0xFFFF;
    // POC advances by 2 per frame: with p 3, the POC is 6 and the reference's POC is 4.
    plan.picOrderCnt = int32_t(2 * p);
    if (plan.hasReference) {
        // Only frame 1 of a GOP references the IDR frame at position 0.
        plan.referenceIsIdr = p == 1;
        plan.referenceFrameNum = (p - 1) & 0xFFFF;
        plan.referencePicOrderCnt = int32_t(2 * p - 2);
    }
    // With a GOP of 1 every frame is an IDR frame and none is ever referenced, so frames are not
    // kept as references.
    plan.isReference = e.gopSize > 1;
    plan.idrPicId = e.idrPicId;
    return plan;
}

void advance_h264_frame(VideoEncoder& e, const H264FramePlan& plan) {
    e.slotActive[plan.setupSlot] = true;
    // Two IDR frames in a row must differ in idr_pic_id.
    if (plan.idr) e.idrPicId ^= 1;
    // Wraps at gopSize: a GOP of 3 gives positions 0, 1, 2, 0. The zero guard keeps the position
    // at 0 instead of dividing by zero.
    e.gopPosition = e.gopSize ? (e.gopPosition + 1) % e.gopSize : 0;
}

// Called after an encode has already advanced the state, so the recording owns that advance until
// settle_video_frames decides whether it counts.
void note_video_frame(CommandBuffer* cmd, VideoEncoder* encoder) {
    // One encoder is followed per recording. Another one's frames recorded
    // before are taken as lost: at worst its stream restarts at an IDR frame.
    if (cmd->videoEncoder && cmd->videoEncoder != encoder) settle_video_frames(cmd, false);
    cmd->videoEncoder = encoder;
    encoder->recordedIn = cmd;
}

// Always unlinks both sides. Only a recording that never ran undoes the state: the next encode
// then resets the session, starts a new GOP at an IDR frame and treats both DPB slots as empty.
void settle_video_frames(CommandBuffer* cmd, bool ran) {
    VideoEncoder* encoder = cmd->videoEncoder;
    cmd->videoEncoder = nullptr;
    if (!encoder) return;
    encoder->recordedIn = nullptr;
    if (ran) return;
    // The driver's session (or x264's references) never saw these frames.
    encoder->needsReset = true;
    encoder->gopPosition = 0;
    encoder->slotActive[0] = encoder->slotActive[1] = false;
    QEL_LOG_WARNING("Vulkan API", "A recorded video frame never ran; the encoder starts again with an IDR frame.");
}

void fill_video_operations(GraphicsOperations& ops) {
// Each slot takes the vk_backend function of the same name, so the table fields and the function
// names must match exactly.
#define QEL_VK_SLOT(name) ops.name = &vk_backend::name;
    QEL_VK_SLOT(cmdb_encode_video_frame)
    QEL_VK_SLOT(create_video_encoder)
    QEL_VK_SLOT(destroy_video_encoder)
    QEL_VK_SLOT(get_video_encode_stats)
    QEL_VK_SLOT(get_video_parameter_sets)
    QEL_VK_SLOT(set_video_encoder_bitrate)
    QEL_VK_SLOT(set_video_encoder_frame_rate)
    QEL_VK_SLOT(force_video_encoder_idr)
    QEL_VK_SLOT(video_encoder_next_frame_is_idr)
#undef QEL_VK_SLOT
}

// Without a usable graphics queue nothing changes: the VideoEncode bit stays clear, and
// create_video_encoder refuses. Otherwise one graphics queue serves the video queue kind, and the
// software flag makes uses_vulkan_video false.
void use_software_video_encode(VulkanDevice* device) {
    if (device->graphicsFamily < 0 || device->graphicsQueueCount == 0) return;
    device->videoFamily = device->graphicsFamily;
    device->videoQueueCount = 1;
    device->features |= static_cast<uint32_t>(EDeviceFeature::VideoEncode);
    device->video.software = true;
}

}  // namespace qel::vk_backend
