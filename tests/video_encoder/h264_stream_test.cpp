// What an H.264 stream declares and how its frames reference each other:
// the level from size, rate and bit rate, the SPS of the Vulkan session, and
// the per-frame plan (slots, frame numbers, IDR ids) that both paths follow.
#include <gtest/gtest.h>

#include <string>

#include "core/system_allocator.h"
#include "gpu/h264_level.h"
#include "gpu/vulkan/vk_video.h"

namespace qel::test {
namespace {

TEST(H264Level, LowestLevelWhoseLimitsHoldTheStream) {
    struct Case {
        uint32_t width, height, frameRate, bitRate;
        uint8_t level;
        bool fits;
    } cases[] = {
        {176, 144, 15, 64000, 10, true},
        {320, 240, 30, 2000000, 20, true},
        {320, 240, 30, 2500000, 21, true},       // level 2 carries 2 Mbit/s at most
        {1280, 720, 30, 8000000, 31, true},
        {1280, 720, 30, 16000000, 32, true},     // level 3.1 carries 14 Mbit/s at most
        {1280, 720, 60, 8000000, 32, true},
        {1920, 1080, 30, 20000000, 40, true},
        {1920, 1080, 30, 40000000, 41, true},
        {1920, 1080, 60, 40000000, 42, true},    // 489600 macroblocks a second: above level 4.1
        {1920, 1080, 60, 60000000, 50, true},    // above the 50 Mbit/s of level 4.2
        {2048, 1088, 30, 20000000, 42, true},    // 8704 macroblocks a frame: above 4.1's 8192, at 4.2's limit
        {3840, 2160, 30, 40000000, 51, true},
        {3840, 2160, 60, 40000000, 52, true},
        {8192, 4320, 120, 800000000, 62, true},
        {16384, 16, 30, 1000000, 60, true},      // a side of 1024 macroblocks needs the sqrt(8 MaxFS) of level 6
        {8192, 4320, 240, 800000000, 62, false},
    };
    for (const Case& c : cases) {
        const H264Level level = choose_h264_level(c.width, c.height, c.frameRate, c.bitRate);
        EXPECT_EQ(level.levelIdc, c.level) << c.width << "x" << c.height << " " << c.frameRate << " fps " << c.bitRate;
        EXPECT_EQ(level.fits, c.fits) << c.width << "x" << c.height;
    }
}

TEST(H264Stream, SpsAlignsToMacroblocksCropsBackAndSizesItsCountersFromTheGop) {
    const StdVideoH264SequenceParameterSet hd = vk_backend::make_h264_sps(1920, 1080, 60, 42);
    EXPECT_EQ(hd.profile_idc, STD_VIDEO_H264_PROFILE_IDC_MAIN);
    EXPECT_EQ(hd.level_idc, STD_VIDEO_H264_LEVEL_IDC_4_2);
    EXPECT_EQ(hd.pic_width_in_mbs_minus1, 119u);
    EXPECT_EQ(hd.pic_height_in_map_units_minus1, 67u);
    EXPECT_EQ(hd.flags.frame_cropping_flag, 1u);
    EXPECT_EQ(hd.frame_crop_bottom_offset, 4u);  // 1088 - 1080 rows, in 2-row units
    EXPECT_EQ(hd.frame_crop_right_offset, 0u);
    EXPECT_EQ(hd.log2_max_frame_num_minus4, 2u);
    EXPECT_EQ(hd.log2_max_pic_order_cnt_lsb_minus4, 3u);
    EXPECT_EQ(hd.max_num_ref_frames, 1u);
    EXPECT_EQ(hd.pic_order_cnt_type, STD_VIDEO_H264_POC_TYPE_0);

    const StdVideoH264SequenceParameterSet hd720 = vk_backend::make_h264_sps(1280, 720, 1, 31);
    EXPECT_EQ(hd720.flags.frame_cropping_flag, 0u);
    EXPECT_EQ(hd720.frame_crop_bottom_offset + hd720.frame_crop_right_offset, 0u);
    EXPECT_EQ(hd720.log2_max_frame_num_minus4, 0u);
    EXPECT_EQ(hd720.level_idc, STD_VIDEO_H264_LEVEL_IDC_3_1);

    const StdVideoH264PictureParameterSet pps = vk_backend::make_h264_pps();
    EXPECT_EQ(pps.flags.entropy_coding_mode_flag, 1u);
    EXPECT_EQ(pps.flags.deblocking_filter_control_present_flag, 1u);
}

// Encodes `count` frames' plans; a '!' before a frame forces it to be IDR.
std::string plan_frames(uint32_t gop, const std::string& script, std::vector<H264FramePlan>* plans = nullptr) {
    SystemAllocator heap;
    VideoEncoder encoder(&heap);
    encoder.gopSize = gop;
    std::string types;
    for (char c : script) {
        if (c == '!') {
            encoder.gopPosition = 0;  // what force_video_encoder_idr does
            continue;
        }
        const H264FramePlan plan = vk_backend::plan_h264_frame(encoder);
        if (plans) plans->push_back(plan);
        types += plan.idr ? 'I' : 'P';
        vk_backend::advance_h264_frame(encoder, plan);
    }
    return types;
}

TEST(H264Stream, FramesOfAGopOfThreeAlternateTheirSlots) {
    std::vector<H264FramePlan> plans;
    EXPECT_EQ(plan_frames(3, "....", &plans), "IPPI");
    // The very first frame's setup slot holds no picture yet.
    EXPECT_EQ(plans[0].beginSetupSlotIndex, -1);
    EXPECT_FALSE(plans[0].hasReference);
    EXPECT_EQ(plans[1].setupSlot, 1u);
    EXPECT_EQ(plans[1].referenceSlot, 0u);
    EXPECT_TRUE(plans[1].referenceIsIdr);
    EXPECT_EQ(plans[1].beginSetupSlotIndex, -1);
    EXPECT_EQ(plans[2].setupSlot, 0u);
    EXPECT_EQ(plans[2].referenceSlot, 1u);
    EXPECT_EQ(plans[2].beginSetupSlotIndex, 0);
    EXPECT_EQ(plans[2].frameNum, 2u);
    EXPECT_EQ(plans[2].picOrderCnt, 4);
    EXPECT_EQ(plans[2].referenceFrameNum, 1u);
    EXPECT_EQ(plans[2].referencePicOrderCnt, 2);
    EXPECT_TRUE(plans[2].isReference);
}

TEST(H264Stream, ConsecutiveIdrFramesTakeDifferentIdrPicIds) {
    std::vector<H264FramePlan> plans;
    EXPECT_EQ(plan_frames(60, ".......!.!.!..", &plans), "IPPPPPPIIIP");
    EXPECT_EQ(plans[7].frameNum, 0u);
    EXPECT_EQ(plans[7].picOrderCnt, 0);
    EXPECT_EQ(plans[10].frameNum, 1u);
    for (size_t i = 1; i < plans.size(); ++i) {
        if (plans[i].idr && plans[i - 1].idr) {
            EXPECT_NE(plans[i].idrPicId, plans[i - 1].idrPicId) << i;
        }
    }
}

TEST(H264Stream, AGopOfOneIsAllIdrFramesThatNothingReferences) {
    std::vector<H264FramePlan> plans;
    EXPECT_EQ(plan_frames(1, "....", &plans), "IIII");
    for (const H264FramePlan& p : plans) EXPECT_FALSE(p.isReference);
    EXPECT_NE(plans[1].idrPicId, plans[2].idrPicId);
}

}  // namespace
}  // namespace qel::test
