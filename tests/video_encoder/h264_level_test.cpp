// The level an H.264 stream declares follows its size, frame rate and bit rate.
#include <gtest/gtest.h>

#include "gpu/h264_level.h"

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

}  // namespace
}  // namespace qel::test
