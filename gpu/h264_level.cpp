#include "gpu/h264_level.h"

namespace qel {

namespace {

struct LevelLimits {
    uint8_t levelIdc;
    uint64_t maxMacroblocksPerSecond;
    uint32_t maxFrameMacroblocks;
    uint32_t maxDpbMacroblocks;
    uint64_t maxKilobitsPerSecond;  // VCL bit rate of the Main profile
};

// The level limits of the H.264 standard's table A-1 (level 1b left out:
// Main-profile streams signal it with a constraint flag instead).
constexpr LevelLimits kLevels[] = {
    {10, 1485, 99, 396, 64},
    {11, 3000, 396, 900, 192},
    {12, 6000, 396, 2376, 384},
    {13, 11880, 396, 2376, 768},
    {20, 11880, 396, 2376, 2000},
    {21, 19800, 792, 4752, 4000},
    {22, 20250, 1620, 8100, 4000},
    {30, 40500, 1620, 8100, 10000},
    {31, 108000, 3600, 18000, 14000},
    {32, 216000, 5120, 20480, 20000},
    {40, 245760, 8192, 32768, 20000},
    {41, 245760, 8192, 32768, 50000},
    {42, 522240, 8704, 34816, 50000},
    {50, 589824, 22080, 110400, 135000},
    {51, 983040, 36864, 184320, 240000},
    {52, 2073600, 36864, 184320, 240000},
    {60, 4177920, 139264, 696320, 240000},
    {61, 8355840, 139264, 696320, 480000},
    {62, 16711680, 139264, 696320, 800000},
};

}  // namespace

H264Level choose_h264_level(uint32_t width, uint32_t height, uint32_t frame_rate, uint32_t bit_rate) {
    const uint64_t widthMbs = (uint64_t(width) + 15) / 16;
    const uint64_t heightMbs = (uint64_t(height) + 15) / 16;
    const uint64_t frameMbs = widthMbs * heightMbs;
    const uint64_t mbRate = frameMbs * frame_rate;
    for (const LevelLimits& level : kLevels) {
        // Neither side may exceed sqrt(8 x MaxFS) macroblocks.
        const uint64_t sideLimit = uint64_t(level.maxFrameMacroblocks) * 8;
        if (frameMbs > level.maxFrameMacroblocks || widthMbs * widthMbs > sideLimit || heightMbs * heightMbs > sideLimit)
            continue;
        if (mbRate > level.maxMacroblocksPerSecond || frameMbs > level.maxDpbMacroblocks) continue;
        if (uint64_t(bit_rate) > level.maxKilobitsPerSecond * 1000) continue;
        return {level.levelIdc, true};
    }
    return {kLevels[sizeof(kLevels) / sizeof(kLevels[0]) - 1].levelIdc, false};
}

}  // namespace qel
