#pragma once
// The CPU mip chain of an 8-bit RGBA texture: every level down to 1 x 1 appended
// after the top level, each texel the mean of a 2 x 2 block of the level above
// (in linear light for RGBA8_SRGB); the rows of a large level are computed in
// parallel, a small texture on the calling thread alone.
#include <cstdint>

#include "processing/texture_asset.h"

namespace qel {

// Accepts only a Tex2D of format RGBA8 or RGBA8_SRGB with one mip, both sides
// above 1 and exactly width x height x 4 texel bytes; anything else, or a chain
// whose block the allocator refuses, answers false and is left unchanged. The
// block is exactly the chain's size. On true `mips` holds the level count.
bool generate_rgba8_mips(TextureAsset& texture);

// Levels of a full chain for a width x height top level (1 for 1 x 1, 0 for an empty side).
uint32_t full_mip_count(uint32_t width, uint32_t height);

}  // namespace qel
