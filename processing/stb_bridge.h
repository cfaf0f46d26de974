#pragma once
// The few stb_image and stb_image_write entry points the engine uses. Both
// libraries are compiled with static linkage inside their own translation units
// (stb_image_impl.cpp, stb_image_write_impl.cpp); this is their only doorway.
#include <cstdint>
#include <cstdio>

#include "core/allocator.h"

namespace qel::stb {

// While one lives, stb_image's allocations go to the allocator (the C heap when
// it is null). The hook holds for the calling thread only.
class AllocatorHook {
public:
    explicit AllocatorHook(Allocator* allocator);
    ~AllocatorHook();
    AllocatorHook(const AllocatorHook&) = delete;
    AllocatorHook& operator=(const AllocatorHook&) = delete;
};

uint8_t* load_8bit_from_memory(const uint8_t* data, int32_t size, int32_t* width, int32_t* height,
                               int32_t* channels, int32_t requested);
float* load_float_from_memory(const uint8_t* data, int32_t size, int32_t* width, int32_t* height,
                              int32_t* channels, int32_t requested);
// The size and channels that the header declares, without decoding.
bool info_from_memory(const uint8_t* data, int32_t size, int32_t* width, int32_t* height, int32_t* channels);
void image_free(void* pixels);
// The calling thread's failure reason of the last failed decode (may be null).
const char* failure_reason();

using WriteFunc = void(void* context, void* data, int size);
bool write_bmp(WriteFunc* func, void* context, int w, int h, int comp, const void* data);
bool write_hdr(WriteFunc* func, void* context, int w, int h, int comp, const float* data);
bool write_jpg(WriteFunc* func, void* context, int w, int h, int comp, const void* data, int quality);
bool write_tga(WriteFunc* func, void* context, int w, int h, int comp, const void* data);
// A PNG file in one block from the C heap, or null; free it with write_free.
uint8_t* write_png_to_memory(const uint8_t* pixels, int stride, int w, int h, int comp, int* length);
void write_free(void* block);

}  // namespace qel::stb
