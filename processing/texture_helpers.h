#pragma once
// CPU texture operations: ARM packing, long-lat to cube faces and the RGBA8
// averages of the CPU mip chain.
#include <cstdint>

#include "asset_db/asset_types.h"
#include "core/math/types.h"
#include "processing/texture_asset.h"

namespace qel {

// The sources of one packed ambient-occlusion / roughness / metalness texture.
struct ArmCombinData {
    TextureAsset* ao = nullptr;         // R is used
    TextureAsset* roughness = nullptr;  // G is used
    TextureAsset* metalness = nullptr;  // B is used
    bool metalnessFallbackOne = false;  // without a metalness map: 255 when set, else 0
};

// Success: out becomes a one-mip RGBA8 Tex2D of the largest width and the largest
// height of the sources. InvalidData, out untouched, when that size would not fit
// a texture's 32-bit byte count; OutOfMemory, out untouched, when its bytes could
// not be had.
EAssetResult combine_arm_textures(const ArmCombinData* data, TextureAsset* out);

// Six faces in the layer order -Z, +Z, -Y, +Y, +X, -X, each width / 2 square.
// InvalidData, out untouched, for a source other than RGBA8_SRGB, RGBA16_Float or
// RGBA32_Float, or for faces that would not fit a texture's 32-bit byte count;
// OutOfMemory, out untouched, when their bytes could not be had.
EAssetResult cubemap_longlat_to_face_array(const TextureAsset& source, TextureAsset& out);
float3 cube_face_direction(uint32_t face, float2 uv);
float2 direction_to_longlat_uv(float3 direction);

// Per channel floor of the mean of the four bytes.
uint32_t average_rgba8(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
// The colour channels averaged in linear light, alpha averaged as it is.
uint32_t average_rgba8_srgb(uint32_t a, uint32_t b, uint32_t c, uint32_t d);

}  // namespace qel
