#pragma once
// Decoding of image files held in memory into texture assets: PNG (libspng),
// JPEG (libjpeg-turbo), BMP and TGA (stb_image) at 8 bits per channel, Radiance
// HDR as floats (stb_image), DDS through the engine's own reader and OpenEXR
// through tinyexr. The decoder is chosen from the bytes, not from the type the
// file's name claims.
#include <cstdint>

#include "asset_db/asset_types.h"
#include "core/allocator.h"
#include "processing/texture_asset.h"

namespace qel {

// Success, InvalidData (no data, unknown type, refused DDS, any other EXR
// failure), OutOfMemory (the decoded pixels' memory could not be had; for an EXR
// file, image_failure_reason names the bytes it needed) or AssetNotFound (the
// decoder could not decode, or the input checks of image_input_check.h refused
// the file first; image_failure_reason says why).
// Type Hdr asks for floats: a JPEG or PNG file is widened from 8 bits
// (RGBA16_Float when the PNG holds 16-bit samples). Decoded pixels, and every
// allocation of the PNG and stb_image decoders, go to the allocator.
EAssetResult decode_image_from_memory(EAssetFileType type, const uint8_t* data, uint32_t size, bool srgb,
                                      TextureAsset* out, Allocator* allocator);

// "R", "G", "B" and optional "A" channels of one half or float type.
EAssetResult load_exr_from_memory(const uint8_t* data, uint64_t size, TextureAsset& out);

// 8-bit pixels of an image file, from the allocator; free with free_image_pixels.
uint8_t* load_image_file(const char* path, int32_t* width, int32_t* height, int32_t* channels,
                         int32_t requestedChannels, Allocator* allocator);
void free_image_pixels(void* pixels, Allocator* allocator);

// The calling thread's reason for its last failed decode ("" when there is none).
const char* image_failure_reason();
void set_image_failure_reason(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where a JPEG or PNG reader writes its RGBA8 texels once the header gave their
// size: `place` returns width * height * 4 bytes, or null when there is no memory.
struct Rgba8Target {
    uint8_t* (*place)(void* context, uint32_t width, uint32_t height) = nullptr;
    void* context = nullptr;
};

// What a JPEG or PNG reader decoded: RGBA8 texels, top row first, where the
// target placed them (`pixels` is set once placed, on failure too).
struct Rgba8Image {
    uint8_t* pixels = nullptr;
    uint32_t width = 0, height = 0;
    uint32_t storedChannels = 0;  // as the file stores them, transparency chunk included
    bool sixteenBit = false;
};

// Float to binary16 over count values, in parallel when there are many.
void convert_float_to_half_parallel(const float* in, uint16_t* out, uint64_t count);

}  // namespace qel
