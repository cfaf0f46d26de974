// stb_image_write, compiled here with static linkage. Its working memory comes
// from the C heap (the library's default).
#include "processing/stb_bridge.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace qel::stb {

// Each writer passes the encoded file to func with context, possibly over several calls;
// stb_image_write's nonzero success value becomes true.
bool write_bmp(WriteFunc* func, void* context, int w, int h, int comp, const void* data) {
    return stbi_write_bmp_to_func(func, context, w, h, comp, data) != 0;
}

bool write_hdr(WriteFunc* func, void* context, int w, int h, int comp, const float* data) {
    return stbi_write_hdr_to_func(func, context, w, h, comp, data) != 0;
}

bool write_jpg(WriteFunc* func, void* context, int w, int h, int comp, const void* data, int quality) {
    return stbi_write_jpg_to_func(func, context, w, h, comp, data, quality) != 0;
}

bool write_tga(WriteFunc* func, void* context, int w, int h, int comp, const void* data) {
    return stbi_write_tga_to_func(func, context, w, h, comp, data) != 0;
}

// stride is the byte distance between rows. The block comes from STBIW_MALLOC, the C heap here.
uint8_t* write_png_to_memory(const uint8_t* pixels, int stride, int w, int h, int comp, int* length) {
    return stbi_write_png_to_mem(pixels, stride, w, h, comp, length);
}

// Frees with the same macro that allocated the PNG block. image_free would route through
// stb_image's allocator hook, which can be the engine allocator, so it must not be used here.
void write_free(void* block) { STBIW_FREE(block); }

}  // namespace qel::stb
