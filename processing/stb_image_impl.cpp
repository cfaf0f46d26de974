// stb_image, compiled here with static linkage and the engine's allocator hook.
#include <cstdlib>

#include "core/allocator.h"
#include "processing/stb_bridge.h"

namespace {

// Per thread: images of several textures may decode at once.
thread_local qel::Allocator* tStbAllocator = nullptr;

void* stb_hook_malloc(size_t size) {
    qel::Allocator* a = tStbAllocator;
    return a ? a->allocate(size, 8) : std::malloc(size);
}

void* stb_hook_realloc(void* pointer, size_t size) {
    qel::Allocator* a = tStbAllocator;
    if (!a) return std::realloc(pointer, size);
    if (!pointer) return a->allocate(size, 8);
    return a->reallocate(pointer, size, 8);
}

void stb_hook_free(void* pointer) {
    qel::Allocator* a = tStbAllocator;
    if (!a) {
        std::free(pointer);
        return;
    }
    if (pointer) a->deallocate(pointer);
}

}  // namespace

#define STBI_MALLOC(sz) stb_hook_malloc(sz)
#define STBI_REALLOC(p, newsz) stb_hook_realloc(p, newsz)
#define STBI_FREE(p) stb_hook_free(p)
// The same ceiling as the engine's own checks (image_input_check.h), kept by
// stb_image itself too.
#define STBI_MAX_DIMENSIONS 16384
// Only the formats that no hardened decoder covers: stb_image picks its decoder
// from the bytes, so JPEG or PNG bytes in a file of another type must find none
// here.
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_HDR
#define STBI_NO_JPEG
#define STBI_NO_PNG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace qel::stb {

AllocatorHook::AllocatorHook(Allocator* allocator) { tStbAllocator = allocator; }
AllocatorHook::~AllocatorHook() { tStbAllocator = nullptr; }

uint8_t* load_8bit_from_memory(const uint8_t* data, int32_t size, int32_t* width, int32_t* height,
                               int32_t* channels, int32_t requested) {
    return stbi_load_from_memory(data, size, width, height, channels, requested);
}

float* load_float_from_memory(const uint8_t* data, int32_t size, int32_t* width, int32_t* height,
                              int32_t* channels, int32_t requested) {
    return stbi_loadf_from_memory(data, size, width, height, channels, requested);
}

bool info_from_memory(const uint8_t* data, int32_t size, int32_t* width, int32_t* height, int32_t* channels) {
    return stbi_info_from_memory(data, size, width, height, channels) != 0;
}

void image_free(void* pixels) { stbi_image_free(pixels); }

const char* failure_reason() { return stbi_failure_reason(); }

}  // namespace qel::stb
