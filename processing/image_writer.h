#pragma once
// Writing pixel arrays (rows from the top) to image files. Each returns true when
// the file was written; a file that was opened stays even when encoding fails.
#include <cstdint>

namespace qel {

bool write_bmp(const char* path, int32_t width, int32_t height, int32_t channels, const uint8_t* data);
bool write_hdr(const char* path, int32_t width, int32_t height, int32_t channels, const float* data);
// Quality is clamped to 1 ... 100.
bool write_jpg(const char* path, int32_t width, int32_t height, int32_t channels, const uint8_t* data,
               int32_t quality);
// A stride of 0 means width * channels bytes per row.
bool write_png(const char* path, int32_t width, int32_t height, int32_t channels, const uint8_t* data,
               int32_t stride);
bool write_tga(const char* path, int32_t width, int32_t height, int32_t channels, const uint8_t* data);

}  // namespace qel
