#pragma once
// Program 107: packs a region of an sRGB colour target into a buffer as RGB8,
// three bytes per pixel, rows without padding, in whole 32-bit words.
#include <cstdint>

#include "gpu/gpu_types.h"

namespace qel {

inline constexpr uint32_t kPackRgb8Program = 107;

struct PackRgb8Constants {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t threads = 0;  // ceil(width * height / 4): four pixels each
    uint32_t reserved[11] = {};
};
static_assert(sizeof(PackRgb8Constants) == 64);

// Bytes the program writes for width x height pixels: 3 each, rounded up to a word.
inline uint64_t packed_rgb8_size(uint32_t width, uint32_t height) {
    return (uint64_t(width) * height * 3 + 3) & ~uint64_t(3);
}
inline uint32_t pack_rgb8_threads(uint32_t width, uint32_t height) {
    return uint32_t((uint64_t(width) * height + 3) / 4);
}
inline uint32_t pack_rgb8_groups(uint32_t width, uint32_t height) {
    return (pack_rgb8_threads(width, height) + 31) / 32;
}

// The program from the shader library, or null (reported) without it.
ComputeShader* create_pack_rgb8_program(VulkanDevice* device);
// Records the packing of (x, y, width, height) of `color` into `output`,
// then makes the words visible to copies and later programs.
void record_pack_rgb8(CommandBuffer* cmd, ComputeShader* program, RenderTexture* color, GraphicsBuffer* output,
                      uint32_t x, uint32_t y, uint32_t width, uint32_t height);

}  // namespace qel
