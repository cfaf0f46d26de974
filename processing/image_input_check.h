#pragma once
// Checks of image files from outside, made before a third-party decoder
// allocates for them or reads what it would trust: lengths, counts and sizes
// that a broken or hostile file can set are refused here first.
#include <cstdint>

namespace qel {

// No image decodes beyond this many texels on a side.
inline constexpr uint32_t kMaxImageSide = 16384;

// The size a file's header declares, before its decoder allocates: false, with
// a short reason, for a side beyond kMaxImageSide, more texels than the file's
// format could expand `size` bytes to, or a Radiance run-length scanline that
// stb_image would never finish (a count of 0, or data that ends early).
bool check_image_content(const uint8_t* data, uint64_t size, uint32_t width, uint32_t height, const char** reason);

// A single-part scanline OpenEXR file: the header's attributes, channel list,
// compression and data window, the chunk offset table and every chunk's place
// and size against the input. False, with a short reason, for anything tinyexr
// would have to trust (tiled, deep and multi-part files included).
bool check_exr_input(const uint8_t* data, uint64_t size, const char** reason);

}  // namespace qel
