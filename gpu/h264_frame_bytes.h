#pragma once
// The most bytes one encoded H.264 frame (its slices, without the parameter
// sets) can take at a frame size. The encoder's output buffers are sized by
// it, so no frame is ever too large for them.
//
// At the lowest quantiser x264 spends about 650 bytes on a macroblock of
// binary noise, the largest residual 8-bit pictures have (uniform noise:
// about 560; a frame raw in NV12: 384). Three raw macroblocks each, and room
// for the slice and NAL headers, leave a wide margin over that.
#include <cstdint>

namespace qel {

inline constexpr uint64_t kH264MacroblockBound = 3 * 384;
inline constexpr uint64_t kH264FrameHeaderBound = 1024;

inline uint64_t h264_max_frame_bytes(uint32_t width, uint32_t height) {
    const uint64_t macroblocks = ((uint64_t(width) + 15) / 16) * ((uint64_t(height) + 15) / 16);
    return macroblocks * kH264MacroblockBound + kH264FrameHeaderBound;
}

}  // namespace qel
