// The Vulkan H.264 encode session, for devices with the video-encode queue
// and extensions: session and memory, one SPS and one PPS, two NV12 DPB
// pictures used in turn, constant-bit-rate control and a one-query feedback
// pool. Frames form a plain I/P stream: frame p of a GOP reconstructs into
// slot p & 1 and references the other slot, which holds frame p - 1.
#include <cstring>

#include "core/bits.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_video.h"

namespace qel::vk_backend {

namespace {

// Maps a numeric level such as 31 to the Std enum for 3.1. Any value not listed, including 0, maps
// to level 6.2.
StdVideoH264LevelIdc std_level(uint8_t level_idc) {
    switch (level_idc) {
        case 10: return STD_VIDEO_H264_LEVEL_IDC_1_0;
        case 11: return STD_VIDEO_H264_LEVEL_IDC_1_1;
        case 12: return STD_VIDEO_H264_LEVEL_IDC_1_2;
        case 13: return STD_VIDEO_H264_LEVEL_IDC_1_3;
        case 20: return STD_VIDEO_H264_LEVEL_IDC_2_0;
        case 21: return STD_VIDEO_H264_LEVEL_IDC_2_1;
        case 22: return STD_VIDEO_H264_LEVEL_IDC_2_2;
        case 30: return STD_VIDEO_H264_LEVEL_IDC_3_0;
        case 31: return STD_VIDEO_H264_LEVEL_IDC_3_1;
        case 32: return STD_VIDEO_H264_LEVEL_IDC_3_2;
        case 40: return STD_VIDEO_H264_LEVEL_IDC_4_0;
        case 41: return STD_VIDEO_H264_LEVEL_IDC_4_1;
        case 42: return STD_VIDEO_H264_LEVEL_IDC_4_2;
        case 50: return STD_VIDEO_H264_LEVEL_IDC_5_0;
        case 51: return STD_VIDEO_H264_LEVEL_IDC_5_1;
        case 52: return STD_VIDEO_H264_LEVEL_IDC_5_2;
        case 60: return STD_VIDEO_H264_LEVEL_IDC_6_0;
        case 61: return STD_VIDEO_H264_LEVEL_IDC_6_1;
        default: return STD_VIDEO_H264_LEVEL_IDC_6_2;
    }
}

// Reads the encoded SPS and PPS into the encoder's byte vector; false, logged,
// when the driver cannot give them or there was no room: a stream without
// them cannot be decoded, so no session is handed out.
bool read_parameter_sets(VideoEncoder* e) {
    VulkanVideoEntryPoints& v = e->device->video;
    VkVideoEncodeH264SessionParametersGetInfoKHR h264Get{};
    h264Get.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_GET_INFO_KHR;
    h264Get.writeStdSPS = VK_TRUE;
    h264Get.writeStdPPS = VK_TRUE;
    h264Get.stdSPSId = 0;
    h264Get.stdPPSId = 0;
    VkVideoEncodeSessionParametersGetInfoKHR get{};
    get.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_SESSION_PARAMETERS_GET_INFO_KHR;
    get.pNext = &h264Get;
    get.videoSessionParameters = e->parameters;
    VkVideoEncodeH264SessionParametersFeedbackInfoKHR h264Feedback{};
    h264Feedback.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_FEEDBACK_INFO_KHR;
    VkVideoEncodeSessionParametersFeedbackInfoKHR feedback{};
    feedback.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_SESSION_PARAMETERS_FEEDBACK_INFO_KHR;
    feedback.pNext = &h264Feedback;
    // Two calls: the first, with no data pointer, only reports the size needed; the second writes
    // the bytes and may lower size.
    size_t size = 0;
    if (v.vkGetEncodedVideoSessionParametersKHR(e->device->device, &get, nullptr, &size, nullptr) != VK_SUCCESS ||
        size == 0) {
        QEL_LOG_ERROR("Vulkan API", "Failed to read the size of the video parameter sets.");
        e->parameterSets.clear();
        return false;
    }
    // On any failure the vector is cleared, so get_video_parameter_sets reports size 0 instead of
    // stale bytes.
    if (!e->parameterSets.resize(uint32_t(size))) {
        QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for %zu bytes of video parameter sets.", size);
        e->parameterSets.clear();
        return false;
    }
    if (v.vkGetEncodedVideoSessionParametersKHR(e->device->device, &get, &feedback, &size,
                                                e->parameterSets.data()) != VK_SUCCESS) {
        QEL_LOG_ERROR("Vulkan API", "Failed to read the video parameter sets.");
        e->parameterSets.clear();
        return false;
    }
    // The driver may write fewer bytes than it asked room for.
    if (size < e->parameterSets.size()) e->parameterSets.shrink(uint32_t(size));
    return true;
}

// Records a begin/control/end scope with no reference slots, carrying the encoder's current
// rate-control chain on the control command. The barriers pushed before it, such as the DPB layout
// changes, are flushed first so they are recorded ahead of the scope.
void coding_control(CommandBuffer* cmd, VideoEncoder* e, VkVideoCodingControlFlagsKHR flags) {
    VulkanVideoEntryPoints& v = e->device->video;
    flush_barriers(cmd);
    // No rate control on this begin: the scope encodes nothing, and the chain
    // already holds the state the control command is about to set.
    VkVideoBeginCodingInfoKHR begin{};
    begin.sType = VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR;
    begin.videoSession = e->session;
    begin.videoSessionParameters = e->parameters;
    v.vkCmdBeginVideoCodingKHR(cmd->commandBuffer, &begin);
    VkVideoCodingControlInfoKHR control{};
    control.sType = VK_STRUCTURE_TYPE_VIDEO_CODING_CONTROL_INFO_KHR;
    control.pNext = &e->rateControl;
    control.flags = flags;
    v.vkCmdControlVideoCodingKHR(cmd->commandBuffer, &control);
    VkVideoEndCodingInfoKHR end{};
    end.sType = VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR;
    v.vkCmdEndVideoCodingKHR(cmd->commandBuffer, &end);
    // A stream whose parameter sets are lost cannot be decoded: the encode fails.
    if (!read_parameter_sets(e)) fail_recording(cmd, "The video parameter sets could not be read");
}

// Moves an image into a video layout, ordered after everything before it and
// before the encode that reads (and, for a DPB picture, writes) it.
void video_image_barrier(CommandBuffer* cmd, Texture* texture, VkImageLayout layout) {
    // Layouts are tracked on the texture at record time, so a second call for the same layout in
    // one recording adds no barrier.
    if (texture->layout == layout) return;
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR;
    b.dstAccessMask = VK_ACCESS_2_VIDEO_ENCODE_READ_BIT_KHR | VK_ACCESS_2_VIDEO_ENCODE_WRITE_BIT_KHR;
    b.oldLayout = texture->layout;
    b.newLayout = layout;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = texture->image;
    b.subresourceRange = full_subresource_range(texture);
    push_image_barrier(cmd, texture, b);
    texture->layout = layout;
    reset_access(texture, true);
}

// Always describes the whole coded frame at offset 0 in array layer 0, sized from the encoder
// rather than the texture, through the texture's view.
VkVideoPictureResourceInfoKHR picture_resource(const VideoEncoder* e, const Texture* texture) {
    VkVideoPictureResourceInfoKHR r{};
    r.sType = VK_STRUCTURE_TYPE_VIDEO_PICTURE_RESOURCE_INFO_KHR;
    r.codedOffset = {0, 0};
    r.codedExtent = {e->width, e->height};
    r.baseArrayLayer = 0;
    r.imageViewBinding = texture->view;
    return r;
}

}  // namespace

// Pads the size to whole 16-pixel macroblocks and crops the padding back. For 1920x1080, h16 is
// 1088, so the height is 68 macroblocks (minus1 is 67), cropping is on, and the bottom crop is
// (1088 - 1080) / 2 = 4. Frame-number bits come from gop_size, and POC bits from 2 * gop_size
// because the POC advances by 2 per frame. Both are clamped to at least the 4-bit minimum.
StdVideoH264SequenceParameterSet make_h264_sps(uint32_t width, uint32_t height, uint32_t gop_size, uint8_t level_idc) {
    const uint32_t w16 = (width + 15) & ~15u;
    const uint32_t h16 = (height + 15) & ~15u;
    StdVideoH264SequenceParameterSet sps{};
    sps.flags.direct_8x8_inference_flag = 1;
    sps.flags.frame_mbs_only_flag = 1;
    sps.flags.frame_cropping_flag = (w16 != width || h16 != height) ? 1 : 0;
    sps.profile_idc = STD_VIDEO_H264_PROFILE_IDC_MAIN;
    sps.level_idc = std_level(level_idc);
    sps.chroma_format_idc = STD_VIDEO_H264_CHROMA_FORMAT_IDC_420;
    sps.seq_parameter_set_id = 0;
    sps.bit_depth_luma_minus8 = 0;
    sps.bit_depth_chroma_minus8 = 0;
    const uint32_t frameBits = ceil_log2(gop_size);
    const uint32_t pocBits = ceil_log2(2 * gop_size);
    sps.log2_max_frame_num_minus4 = uint8_t(frameBits > 4 ? frameBits - 4 : 0);
    sps.pic_order_cnt_type = STD_VIDEO_H264_POC_TYPE_0;
    sps.log2_max_pic_order_cnt_lsb_minus4 = uint8_t(pocBits > 4 ? pocBits - 4 : 0);
    // One reference frame matches the single active reference the session and the plan use.
    sps.max_num_ref_frames = 1;
    sps.pic_width_in_mbs_minus1 = w16 / 16 - 1;
    sps.pic_height_in_map_units_minus1 = h16 / 16 - 1;
    if (sps.flags.frame_cropping_flag) {
        // In 2-pixel units for 4:2:0.
        sps.frame_crop_right_offset = (w16 - width) / 2;
        sps.frame_crop_bottom_offset = (h16 - height) / 2;
    }
    return sps;
}

StdVideoH264PictureParameterSet make_h264_pps() {
    StdVideoH264PictureParameterSet pps{};
    pps.flags.deblocking_filter_control_present_flag = 1;
    // CABAC is allowed in Main profile, which the SPS declares.
    pps.flags.entropy_coding_mode_flag = 1;  // CABAC
    // Both ids are 0, matching the SPS and the ids each picture names.
    pps.seq_parameter_set_id = 0;
    pps.pic_parameter_set_id = 0;
    return pps;
}

// Builds, in order, the two DPB textures, the session, its memory, the parameter object, the
// feedback pool, and finally the encoded SPS and PPS. An early false leaves whatever was already
// made in the record, where create_video_encoder's call to destroy_video_encoder releases it.
bool create_vulkan_video_session(VideoEncoder* e) {
    VulkanDevice* device = e->device;
    VulkanVideoEntryPoints& v = device->video;
    const float4 clear = {0.0f, 0.0f, 0.0f, 0.0f};
    e->dpb[0] = create_texture(device, ETextureDimension::Tex2D, e->width, e->height, 1, 1, ETextureFlags::None,
                               ETextureFormat::NV12, &clear, "DPB0");
    e->dpb[1] = create_texture(device, ETextureDimension::Tex2D, e->width, e->height, 1, 1, ETextureFlags::None,
                               ETextureFormat::NV12, &clear, "DPB1");
    if (!e->dpb[0] || !e->dpb[1]) return false;

    VkVideoSessionCreateInfoKHR sessionInfo{};
    sessionInfo.sType = VK_STRUCTURE_TYPE_VIDEO_SESSION_CREATE_INFO_KHR;
    sessionInfo.queueFamilyIndex = uint32_t(device->videoFamily);
    sessionInfo.pVideoProfile = &v.profile;
    sessionInfo.pictureFormat = v.pictureFormat;
    sessionInfo.maxCodedExtent = {e->width, e->height};
    sessionInfo.referencePictureFormat = v.pictureFormat;
    // Two slots and one active reference match the plan's alternation: frame p writes slot p & 1
    // and reads the other.
    sessionInfo.maxDpbSlots = 2;
    sessionInfo.maxActiveReferencePictures = 1;
    sessionInfo.pStdHeaderVersion = &v.stdHeaderVersion;
    if (v.vkCreateVideoSessionKHR(device->device, &sessionInfo, allocation_callbacks(), &e->session) != VK_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create video session.");
        e->session = VK_NULL_HANDLE;
        return false;
    }

    {
        // The two temporary arrays live in the scope's linear allocator and go when the block
        // ends.
        LinearAllocatorScope scope;
        uint32_t count = 0;
        if (v.vkGetVideoSessionMemoryRequirementsKHR(device->device, e->session, &count, nullptr) != VK_SUCCESS) {
            QEL_ASSERT_MSG("Vulkan API: Failed to query the video session's memory requirements.");
            return false;
        }
        LinearAllocator* linear = scope.allocator();
        auto* requirements = static_cast<VkVideoSessionMemoryRequirementsKHR*>(
            linear->allocate(sizeof(VkVideoSessionMemoryRequirementsKHR) * (count ? count : 1), 8));
        auto* binds = static_cast<VkBindVideoSessionMemoryInfoKHR*>(
            linear->allocate(sizeof(VkBindVideoSessionMemoryInfoKHR) * (count ? count : 1), 8));
        if (!requirements || !binds) {
            QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for %u video session memory requirements.", count);
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            requirements[i] = {};
            requirements[i].sType = VK_STRUCTURE_TYPE_VIDEO_SESSION_MEMORY_REQUIREMENTS_KHR;
        }
        if (v.vkGetVideoSessionMemoryRequirementsKHR(device->device, e->session, &count, requirements) != VK_SUCCESS) {
            QEL_ASSERT_MSG("Vulkan API: Failed to query the video session's memory requirements.");
            return false;
        }
        if (!e->sessionMemory.resize(count)) {
            QEL_LOG_ERROR("Vulkan API", "Out of memory: no room for %u video session memory blocks.", count);
            return false;
        }
        // All entries are nulled before any allocation, so after a failure partway
        // destroy_vulkan_video_session frees only the blocks that exist.
        for (uint32_t i = 0; i < count; ++i) e->sessionMemory[i] = VK_NULL_HANDLE;
        for (uint32_t i = 0; i < count; ++i) {
            const VkMemoryRequirements& r = requirements[i].memoryRequirements;
            VkMemoryAllocateInfo alloc{};
            alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            alloc.allocationSize = r.size;
            alloc.memoryTypeIndex =
                find_memory_type(device->physicalDevice, r.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            if (allocate_device_memory(device, alloc, &e->sessionMemory[i]) != VK_SUCCESS) {
                QEL_ASSERT_MSG("Vulkan API: Failed to allocate device memory.");
                e->sessionMemory[i] = VK_NULL_HANDLE;
                return false;
            }
            binds[i] = {};
            binds[i].sType = VK_STRUCTURE_TYPE_BIND_VIDEO_SESSION_MEMORY_INFO_KHR;
            binds[i].memoryBindIndex = requirements[i].memoryBindIndex;
            binds[i].memory = e->sessionMemory[i];
            binds[i].memoryOffset = 0;
            // Each requirement gets its own block, bound whole from offset 0.
            binds[i].memorySize = r.size;
        }
        // With no requirements there is nothing to bind, and the call is skipped.
        if (count && v.vkBindVideoSessionMemoryKHR(device->device, e->session, count, binds) != VK_SUCCESS) {
            QEL_ASSERT_MSG("Vulkan API: Failed to bind video session memory.");
            return false;
        }
    }

    const StdVideoH264SequenceParameterSet sps = make_h264_sps(e->width, e->height, e->gopSize, e->levelIdc);
    const StdVideoH264PictureParameterSet pps = make_h264_pps();

    VkVideoEncodeH264SessionParametersAddInfoKHR add{};
    add.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR;
    add.stdSPSCount = 1;
    add.pStdSPSs = &sps;
    add.stdPPSCount = 1;
    add.pStdPPSs = &pps;
    VkVideoEncodeH264SessionParametersCreateInfoKHR h264Params{};
    h264Params.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR;
    h264Params.maxStdSPSCount = 1;
    h264Params.maxStdPPSCount = 1;
    h264Params.pParametersAddInfo = &add;
    VkVideoSessionParametersCreateInfoKHR paramsInfo{};
    paramsInfo.sType = VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_CREATE_INFO_KHR;
    paramsInfo.pNext = &h264Params;
    paramsInfo.videoSession = e->session;
    if (v.vkCreateVideoSessionParametersKHR(device->device, &paramsInfo, allocation_callbacks(), &e->parameters) !=
        VK_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create video session parameters.");
        e->parameters = VK_NULL_HANDLE;
        return false;
    }

    VkQueryPoolVideoEncodeFeedbackCreateInfoKHR feedbackInfo{};
    feedbackInfo.sType = VK_STRUCTURE_TYPE_QUERY_POOL_VIDEO_ENCODE_FEEDBACK_CREATE_INFO_KHR;
    // The pool is tied to the same video profile as the session; its one query reports only the
    // bytes written to the bitstream.
    feedbackInfo.pNext = &v.profile;
    feedbackInfo.encodeFeedbackFlags = VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR;
    VkQueryPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    poolInfo.pNext = &feedbackInfo;
    poolInfo.queryType = VK_QUERY_TYPE_VIDEO_ENCODE_FEEDBACK_KHR;
    poolInfo.queryCount = 1;
    if (vkCreateQueryPool(device->device, &poolInfo, allocation_callbacks(), &e->feedbackPool) != VK_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failed to create encoder query pool.");
        e->feedbackPool = VK_NULL_HANDLE;
        return false;
    }
    // The sets are read right after creation, so a failure here also fails session creation, and
    // get_video_parameter_sets has bytes before the first frame.
    return read_parameter_sets(e);
}

void destroy_vulkan_video_session(VideoEncoder* e) {
    VulkanDevice* device = e->device;
    VulkanVideoEntryPoints& v = device->video;
    // Each handle is released only if set, and video objects only if their entry points were
    // loaded, so a partly built session is torn down without touching missing objects.
    if (e->feedbackPool) vkDestroyQueryPool(device->device, e->feedbackPool, allocation_callbacks());
    if (e->parameters && v.vkDestroyVideoSessionParametersKHR)
        v.vkDestroyVideoSessionParametersKHR(device->device, e->parameters, allocation_callbacks());
    for (VkDeviceMemory memory : e->sessionMemory)
        if (memory) vkFreeMemory(device->device, memory, allocation_callbacks());
    e->sessionMemory.clear();
    if (e->session && v.vkDestroyVideoSessionKHR) v.vkDestroyVideoSessionKHR(device->device, e->session, allocation_callbacks());
    destroy_texture(e->dpb[0]);
    destroy_texture(e->dpb[1]);
    e->feedbackPool = VK_NULL_HANDLE;
    e->parameters = VK_NULL_HANDLE;
    e->session = VK_NULL_HANDLE;
    e->dpb[0] = e->dpb[1] = nullptr;
}

// Records, in order: an optional reset or rate-control scope, the layout and buffer barriers, a
// query reset, then one coding scope holding the query and the encode. After that it moves the GOP
// state on and ties it to this recording.
void encode_vulkan_video_frame(CommandBuffer* cmd, VideoEncoder* e, Texture* input, GraphicsBuffer* bitstream) {
    VulkanVideoEntryPoints& v = e->device->video;
    // A size mismatch only raises the assert message; the encode is still recorded.
    if (input->width != e->width || input->height != e->height)
        QEL_ASSERT_MSG("Vulkan API: The provided image is not the right resolution for the video encoder.");

    if (e->needsReset) {
        // The reset scope names no reference slots, but the DPB pictures are put in their layout
        // here, before the scope, with the barriers flushed inside coding_control.
        video_image_barrier(cmd, e->dpb[0], VK_IMAGE_LAYOUT_VIDEO_ENCODE_DPB_KHR);
        video_image_barrier(cmd, e->dpb[1], VK_IMAGE_LAYOUT_VIDEO_ENCODE_DPB_KHR);
        // The reset flag is combined with rate control, so a reset also sends the current rate
        // values, and rateControlChanged can be cleared with it.
        coding_control(cmd, e, VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR | VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR);
        e->needsReset = false;
        e->rateControlChanged = false;
        // After a reset the driver holds no pictures, so the plan below will bind the setup
        // picture with slot index -1.
        e->slotActive[0] = e->slotActive[1] = false;
    } else if (e->rateControlChanged) {
        coding_control(cmd, e, VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR);
        e->rateControlChanged = false;
    }
    // Planned after the reset so slotActive and gopPosition reflect it.
    const H264FramePlan plan = plan_h264_frame(*e);

    video_image_barrier(cmd, input, VK_IMAGE_LAYOUT_VIDEO_ENCODE_SRC_KHR);
    // The bitstream buffer is written again only after earlier reads of it.
    push_whole_buffer_barrier(cmd, bitstream, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR, VK_ACCESS_2_VIDEO_ENCODE_WRITE_BIT_KHR);
    flush_barriers(cmd);
    // The single query is reset here, before the coding scope that uses it opens.
    vkCmdResetQueryPool(cmd->commandBuffer, e->feedbackPool, 0, 1);

    VkVideoPictureResourceInfoKHR setupResource = picture_resource(e, e->dpb[plan.setupSlot]);
    VkVideoPictureResourceInfoKHR referenceResource = picture_resource(e, e->dpb[plan.referenceSlot]);

    StdVideoEncodeH264ReferenceInfo setupStd{};
    setupStd.primary_pic_type = plan.idr ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P;
    setupStd.FrameNum = plan.frameNum;
    setupStd.PicOrderCnt = plan.picOrderCnt;
    VkVideoEncodeH264DpbSlotInfoKHR setupDpb{};
    setupDpb.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_DPB_SLOT_INFO_KHR;
    setupDpb.pStdReferenceInfo = &setupStd;
    StdVideoEncodeH264ReferenceInfo referenceStd{};
    referenceStd.primary_pic_type = plan.referenceIsIdr ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P;
    referenceStd.FrameNum = plan.referenceFrameNum;
    referenceStd.PicOrderCnt = plan.referencePicOrderCnt;
    VkVideoEncodeH264DpbSlotInfoKHR referenceDpb{};
    referenceDpb.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_DPB_SLOT_INFO_KHR;
    referenceDpb.pStdReferenceInfo = &referenceStd;

    // The begin info lists the setup picture, with -1 while its slot is empty, and, for P frames,
    // the reference picture in its active slot.
    VkVideoReferenceSlotInfoKHR slots[2] = {};
    slots[0].sType = VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR;
    slots[0].pNext = &setupDpb;
    slots[0].slotIndex = plan.beginSetupSlotIndex;
    slots[0].pPictureResource = &setupResource;
    slots[1].sType = VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR;
    slots[1].pNext = &referenceDpb;
    slots[1].slotIndex = int32_t(plan.referenceSlot);
    slots[1].pPictureResource = &referenceResource;

    VkVideoBeginCodingInfoKHR begin{};
    begin.sType = VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR;
    begin.pNext = &e->rateControl;
    begin.videoSession = e->session;
    begin.videoSessionParameters = e->parameters;
    // An IDR frame lists only its setup picture; a P frame also lists the reference picture.
    begin.referenceSlotCount = plan.hasReference ? 2 : 1;
    begin.pReferenceSlots = slots;
    v.vkCmdBeginVideoCodingKHR(cmd->commandBuffer, &begin);
    vkCmdBeginQuery(cmd->commandBuffer, e->feedbackPool, 0, 0);

    StdVideoEncodeH264SliceHeader slice{};
    slice.slice_type = plan.idr ? STD_VIDEO_H264_SLICE_TYPE_I : STD_VIDEO_H264_SLICE_TYPE_P;
    VkVideoEncodeH264NaluSliceInfoKHR nalu{};
    nalu.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_NALU_SLICE_INFO_KHR;
    // Left at 0 because the driver picks the QP under the constant-bit-rate control.
    nalu.constantQp = 0;
    nalu.pStdSliceHeader = &slice;
    StdVideoEncodeH264ReferenceListsInfo lists{};
    lists.num_ref_idx_l0_active_minus1 = 0;
    lists.num_ref_idx_l1_active_minus1 = 0;
    // 0xFF marks every list entry unused; then only entry 0 of list 0 names the reference slot.
    std::memset(lists.RefPicList0, 0xFF, sizeof(lists.RefPicList0));
    std::memset(lists.RefPicList1, 0xFF, sizeof(lists.RefPicList1));
    lists.RefPicList0[0] = uint8_t(plan.referenceSlot);
    StdVideoEncodeH264PictureInfo picture{};
    picture.flags.IdrPicFlag = plan.idr ? 1 : 0;
    picture.flags.is_reference = plan.isReference ? 1 : 0;
    picture.seq_parameter_set_id = 0;
    picture.pic_parameter_set_id = 0;
    picture.idr_pic_id = plan.idrPicId;
    picture.primary_pic_type = plan.idr ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P;
    picture.frame_num = plan.frameNum;
    picture.PicOrderCnt = plan.picOrderCnt;
    // An IDR frame has no reference lists.
    picture.pRefLists = plan.hasReference ? &lists : nullptr;
    VkVideoEncodeH264PictureInfoKHR h264Picture{};
    h264Picture.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PICTURE_INFO_KHR;
    h264Picture.naluSliceEntryCount = 1;
    h264Picture.pNaluSliceEntries = &nalu;
    h264Picture.pStdPictureInfo = &picture;
    h264Picture.generatePrefixNalu = VK_FALSE;

    // The encode's setup slot must name the real slot the frame activates, while the begin entry
    // may still carry -1, so a copy gets the slot index.
    VkVideoReferenceSlotInfoKHR setupSlot = slots[0];
    setupSlot.slotIndex = int32_t(plan.setupSlot);
    VkVideoEncodeInfoKHR encode{};
    encode.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_INFO_KHR;
    encode.pNext = &h264Picture;
    encode.dstBuffer = bitstream->buffer;
    encode.dstBufferOffset = 0;
    encode.dstBufferRange = bitstream->size;
    encode.srcPictureResource = picture_resource(e, input);
    encode.pSetupReferenceSlot = &setupSlot;
    encode.referenceSlotCount = plan.hasReference ? 1 : 0;
    // Points at the reference entry only, which is the second element of the same array given to
    // begin.
    encode.pReferenceSlots = plan.hasReference ? &slots[1] : nullptr;
    v.vkCmdEncodeVideoKHR(cmd->commandBuffer, &encode);
    vkCmdEndQuery(cmd->commandBuffer, e->feedbackPool, 0);
    VkVideoEndCodingInfoKHR end{};
    end.sType = VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR;
    v.vkCmdEndVideoCodingKHR(cmd->commandBuffer, &end);

    // The reset, the active slot and the GOP move on with the recording and
    // hold once its submission is accepted; otherwise the session is reset.
    advance_h264_frame(*e, plan);
    // After advancing, the state now assumes this frame was encoded; settle_video_frames undoes it
    // if the recording never runs.
    note_video_frame(cmd, e);
}

// Blocks the host until the last recorded encode's query is ready, then returns its written byte
// count as 32 bits. A failure returns 0, the same value as an empty frame.
uint32_t vulkan_video_encode_stats(VideoEncoder* e) {
    uint32_t bytes = 0;
    if (vkGetQueryPoolResults(e->device->device, e->feedbackPool, 0, 1, sizeof(bytes), &bytes, sizeof(bytes),
                              VK_QUERY_RESULT_WAIT_BIT) != VK_SUCCESS) {
        QEL_ASSERT_MSG("Vulkan API: Failing retrieving video encode stats.");
        return 0;
    }
    return bytes;
}

}  // namespace qel::vk_backend
