/*
 * Each writer checks its arguments, opens the path for binary writing, runs one stb encoder on the
 * open file and closes the file whatever the encoder returned. BMP, HDR, JPEG and TGA stream their
 * output through append_to_file, with the FILE as the callback's context. PNG is encoded whole in
 * memory first and then written in a single fwrite.
 */
#include "processing/image_writer.h"

#include <cstdio>

#include "processing/stb_bridge.h"

namespace qel {

namespace {

// Refuses only null pointers and sizes or channel counts of zero or below; every other value goes
// on to the encoder as given.
bool valid_arguments(const char* path, int32_t width, int32_t height, int32_t channels, const void* data) {
    return path && data && width > 0 && height > 0 && channels > 0;
}

// The write callback the stb encoders call with their output; context is the FILE that write_with
// opened, and a size of zero or below writes nothing.
void append_to_file(void* context, void* data, int size) {
    if (size > 0) std::fwrite(data, 1, static_cast<size_t>(size), static_cast<FILE*>(context));
}

// Opens the file, runs the encoder on it and closes it.
template <typename Encode>
bool write_with(const char* path, Encode&& encode) {
    FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    // The file is closed on both outcomes, so a failed encode still leaves whatever bytes were
    // already written at the path.
    const bool ok = encode(file);
    std::fclose(file);
    return ok;
}

}  // namespace

bool write_bmp(const char* path, int32_t width, int32_t height, int32_t channels, const uint8_t* data) {
    if (!valid_arguments(path, width, height, channels, data)) return false;
    return write_with(path, [&](FILE* f) { return stb::write_bmp(append_to_file, f, width, height, channels, data); });
}

bool write_hdr(const char* path, int32_t width, int32_t height, int32_t channels, const float* data) {
    if (!valid_arguments(path, width, height, channels, data)) return false;
    return write_with(path, [&](FILE* f) { return stb::write_hdr(append_to_file, f, width, height, channels, data); });
}

bool write_jpg(const char* path, int32_t width, int32_t height, int32_t channels, const uint8_t* data,
               int32_t quality) {
    if (!valid_arguments(path, width, height, channels, data)) return false;
    // Out-of-range values are pinned to the nearest end: 0 becomes 1 and 250 becomes 100.
    const int32_t q = quality < 1 ? 1 : (quality > 100 ? 100 : quality);
    return write_with(path,
                      [&](FILE* f) { return stb::write_jpg(append_to_file, f, width, height, channels, data, q); });
}

bool write_png(const char* path, int32_t width, int32_t height, int32_t channels, const uint8_t* data,
               int32_t stride) {
    if (!valid_arguments(path, width, height, channels, data)) return false;
    return write_with(path, [&](FILE* f) {
        int length = 0;
        // The PNG is built in one heap buffer whose byte count lands in length; that buffer must
        // be released with stb's own free, not the C heap's.
        uint8_t* png = stb::write_png_to_memory(data, stride, width, height, channels, &length);
        if (!png) return false;
        std::fwrite(png, 1, static_cast<size_t>(length), f);
        stb::write_free(png);
        return true;
    });
}

bool write_tga(const char* path, int32_t width, int32_t height, int32_t channels, const uint8_t* data) {
    if (!valid_arguments(path, width, height, channels, data)) return false;
    return write_with(path, [&](FILE* f) { return stb::write_tga(append_to_file, f, width, height, channels, data); });
}

}  // namespace qel
