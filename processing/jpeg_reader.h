#pragma once
// JPEG files through libjpeg-turbo's TurboJPEG interface, which checks markers,
// tables and scans itself.
#include <cstdint>

#include "processing/image_decoder.h"

namespace qel {

// The file's pixels as RGBA8 (grey expanded, alpha 255), top row first, where
// the target places them; libjpeg-turbo's own working memory comes from the C
// heap and is gone when this returns. False, with the image failure reason set,
// for a broken or cut file (any warning of the decoder counts: it means texels
// were made up), more than 500 progressive scans, a colour space other than
// grey, YCbCr or RGB, or a file past the size limits of image_input_check.h.
bool read_jpeg(const uint8_t* data, uint64_t size, const Rgba8Target& target, Rgba8Image& out);

}  // namespace qel
