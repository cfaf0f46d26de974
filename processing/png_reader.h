#pragma once
// PNG files through libspng, which checks every chunk, length and CRC itself.
#include <cstdint>

#include "core/allocator.h"
#include "processing/image_decoder.h"

namespace qel {

// The file's pixels as RGBA8 (16-bit samples keep their high byte; a palette
// or grey image and its transparency chunk are expanded), top row first, where
// the target places them. Every allocation of the decoder itself goes to the
// allocator. False, with the image failure reason set, for a broken file or
// one past the size limits of image_input_check.h.
bool read_png(const uint8_t* data, uint64_t size, Allocator* allocator, const Rgba8Target& target, Rgba8Image& out);

}  // namespace qel
