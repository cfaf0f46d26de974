#pragma once
// The H.264 encode session behind the video slots of the graphics table. A
// device with the video-encode queue and extensions runs the Vulkan session
// (vk_video_session.cpp); any other device encodes on the CPU with x264
// behind the same operations (vk_video_x264.cpp), while the NV12 input still
// comes from the Vulkan device.
#include <vulkan/vulkan.h>

#include <cstdint>

#include "core/vector.h"
#include "gpu/graphics_api.h"
#include "gpu/vulkan/vk_types.h"

namespace qel {

struct SoftwareVideoSession;

struct VideoEncoder {
    explicit VideoEncoder(Allocator* a) : allocator(a), sessionMemory(a), parameterSets(a) {}

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    bool needsReset = true;          // the next encode first resets the session
    bool rateControlChanged = true;  // the next encode first sends the rate control
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t gopSize = 1;
    uint32_t gopPosition = 0;  // 0: the next frame is an IDR frame
    bool slotActive[2] = {};
    // Consecutive IDR frames must differ in idr_pic_id: it alternates 0, 1.
    uint16_t idrPicId = 0;
    uint8_t levelIdc = 0;
    uint32_t bitRate = 0;
    uint32_t frameRate = 0;
    // The recording whose encodes moved the state above on; they count once
    // its submission is accepted (see settle_video_frames).
    CommandBuffer* recordedIn = nullptr;

    // ---- the Vulkan session ----
    VkVideoSessionKHR session = VK_NULL_HANDLE;
    Vector<VkDeviceMemory> sessionMemory;
    VkVideoSessionParametersKHR parameters = VK_NULL_HANDLE;
    Texture* dpb[2] = {};
    VkQueryPool feedbackPool = VK_NULL_HANDLE;
    VkVideoEncodeH264RateControlLayerInfoKHR h264Layer = {};
    VkVideoEncodeRateControlLayerInfoKHR layer = {};
    VkVideoEncodeH264RateControlInfoKHR h264RateControl = {};
    VkVideoEncodeRateControlInfoKHR rateControl = {};

    // The encoded SPS and PPS, Annex B, on both paths.
    Vector<uint8_t> parameterSets;

    // ---- the CPU encoder; null on the Vulkan path ----
    SoftwareVideoSession* software = nullptr;
};

// What the next encoded frame is, decided from the encoder's GOP position
// and DPB state: frame p of a GOP reconstructs into slot p & 1 and, unless it
// is the IDR frame, references the other slot, which holds frame p - 1.
struct H264FramePlan {
    bool idr = false;
    uint32_t setupSlot = 0;
    uint32_t referenceSlot = 1;
    int32_t beginSetupSlotIndex = -1;  // -1 while the setup slot holds no picture yet
    bool hasReference = false;
    uint32_t frameNum = 0;
    int32_t picOrderCnt = 0;
    bool referenceIsIdr = false;
    uint32_t referenceFrameNum = 0;
    int32_t referencePicOrderCnt = 0;
    bool isReference = false;  // another frame will reference this one
    uint16_t idrPicId = 0;
};

namespace vk_backend {

H264FramePlan plan_h264_frame(const VideoEncoder& encoder);
// Marks the setup slot active, moves idr_pic_id on after an IDR frame and
// advances the GOP position.
void advance_h264_frame(VideoEncoder& encoder, const H264FramePlan& plan);

// The stream's SPS and PPS (ids 0): Main profile, 4:2:0, 8-bit, one
// reference frame, POC type 0, the size aligned to macroblocks and cropped
// back, frame-number and POC fields sized from the GOP.
StdVideoH264SequenceParameterSet make_h264_sps(uint32_t width, uint32_t height, uint32_t gop_size, uint8_t level_idc);
StdVideoH264PictureParameterSet make_h264_pps();

// Ties the encoder's state, moved on as a frame is recorded, to the recording:
// its work has to run for the state to hold.
void note_video_frame(CommandBuffer* cmd, VideoEncoder* encoder);
// The recording's encodes ran (its submission was accepted) or never will:
// then the session's state is not the driver's, and the next encode starts
// with a reset and an IDR frame.
void settle_video_frames(CommandBuffer* cmd, bool ran);

// Stores the video operations in their slots (vk_video_operations.cpp).
void fill_video_operations(GraphicsOperations& ops);

// The device has no video-encode queue: the encode operations run on the CPU
// and the video-encode queue kind is served by the graphics family.
void use_software_video_encode(VulkanDevice* device);
inline bool uses_vulkan_video(const VulkanDevice* device) {
    return !device->video.software && device->video.vkCreateVideoSessionKHR != nullptr;
}

// ---- the Vulkan session (vk_video_session.cpp) ----
bool create_vulkan_video_session(VideoEncoder* encoder);
void destroy_vulkan_video_session(VideoEncoder* encoder);
void encode_vulkan_video_frame(CommandBuffer* cmd, VideoEncoder* encoder, Texture* input, GraphicsBuffer* bitstream);
uint32_t vulkan_video_encode_stats(VideoEncoder* encoder);

// ---- x264 on the CPU (vk_video_x264.cpp) ----
bool create_software_video_session(VideoEncoder* encoder);
void destroy_software_video_session(VideoEncoder* encoder);
void encode_software_video_frame(CommandBuffer* cmd, VideoEncoder* encoder, Texture* input, GraphicsBuffer* bitstream);
uint32_t software_video_encode_stats(VideoEncoder* encoder);

}  // namespace vk_backend
}  // namespace qel
