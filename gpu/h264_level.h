#pragma once
// The H.264 level a stream must declare: the lowest level whose limits hold
// its frame size, macroblock rate, bit rate and one reference frame.
#include <cstdint>

namespace qel {

struct H264Level {
    uint8_t levelIdc = 0;  // level_idc: ten times the level number (41 for 4.1)
    bool fits = false;     // false: beyond the highest level, which is returned anyway
};

// Width and height in pixels (rounded up to whole macroblocks), frames per
// second and bits per second of the Main profile stream.
H264Level choose_h264_level(uint32_t width, uint32_t height, uint32_t frame_rate, uint32_t bit_rate);

}  // namespace qel
