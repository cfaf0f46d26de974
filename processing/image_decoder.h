#pragma once
// Decoding of image files held in memory into texture assets: PNG, JPEG, BMP and
// TGA at 8 bits per channel, Radiance HDR as floats, DDS through the engine's own
// reader and OpenEXR through tinyexr.
#include <cstdint>

#include "asset_db/asset_types.h"
#include "core/allocator.h"
#include "processing/texture_asset.h"

namespace qel {

// Success, InvalidData (no data, unknown type, refused DDS, any EXR failure) or
// AssetNotFound (stb_image could not decode, or the input checks of
// image_input_check.h refused the file first; image_failure_reason says why).
// 16-bit PNM files are refused: stb_image reads past their converted pixels.
// stb_image's allocations during the call go to the allocator.
EAssetResult decode_image_from_memory(EAssetFileType type, const uint8_t* data, uint32_t size, bool srgb,
                                      TextureAsset* out, Allocator* allocator);

// "R", "G", "B" and optional "A" channels of one half or float type.
EAssetResult load_exr_from_memory(const uint8_t* data, uint64_t size, TextureAsset& out);

// 8-bit pixels of an image file, from the allocator; free with free_image_pixels.
uint8_t* load_image_file(const char* path, int32_t* width, int32_t* height, int32_t* channels,
                         int32_t requestedChannels, Allocator* allocator);
void free_image_pixels(void* pixels, Allocator* allocator);

// stb_image's failure reason of the calling thread ("" when there is none).
const char* image_failure_reason();

// Float to binary16 over count values, in parallel.
void convert_float_to_half_parallel(const float* in, uint16_t* out, uint64_t count);

}  // namespace qel
