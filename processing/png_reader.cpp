/*
 * Decodes a PNG held in memory into RGBA8 pixels, in a buffer the caller's target places, by
 * driving libspng. A Context object creates the libspng context with allocation hooks that forward
 * to a thread_local allocator, and restores the previous allocator when it goes out of scope, so
 * each decode allocates only from the allocator it was given. read_png sets the limits, reads the
 * header, checks the size, places the buffer, decodes, and only then fills in the image
 * description.
 */
#include "processing/png_reader.h"

#include <spng.h>

#include <cstring>

#include "processing/image_input_check.h"

namespace qel {

namespace {

// libspng's allocation hooks take no context: the allocator of the decode
// running on this thread.
thread_local Allocator* tAllocator = nullptr;

// A zero-size request is raised to one byte, so a null return only means the allocator had no
// memory.
void* png_malloc(size_t size) { return tAllocator->allocate(size ? size : 1, 8); }
void* png_realloc(void* pointer, size_t size) {
    return pointer ? tAllocator->reallocate(pointer, size ? size : 1, 8) : tAllocator->allocate(size ? size : 1, 8);
}
void* png_calloc(size_t count, size_t size) {
    // A count times size that would overflow size_t returns null before anything is allocated.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* block = tAllocator->allocate(count * size ? count * size : 1, 8);
    if (block) std::memset(block, 0, count * size);
    return block;
}
void png_free(void* pointer) {
    if (pointer) tAllocator->deallocate(pointer);
}

// Ancillary chunks are read but not used: a few megabytes of them is plenty.
constexpr size_t kChunkLimit = size_t(1) << 24;
constexpr size_t kChunkCacheLimit = size_t(1) << 26;

struct Context {
    // The previous allocator is kept so that, when this decode ends, an outer decode on the same
    // thread allocates from its own allocator again.
    explicit Context(Allocator* allocator) : previous(tAllocator) {
        tAllocator = allocator;
        spng_alloc hooks = {png_malloc, png_realloc, png_calloc, png_free};
        ctx = spng_ctx_new2(&hooks, 0);
    }
    ~Context() {
        if (ctx) spng_ctx_free(ctx);
        tAllocator = previous;
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    Allocator* previous;
    spng_ctx* ctx = nullptr;
};

bool fail(int code) {
    set_image_failure_reason("corrupt PNG: %s", spng_strerror(code));
    return false;
}

// Gives the channels the file holds before expansion: grey with a transparency chunk counts 2, and
// a palette image without one counts 3.
uint32_t stored_channels(const spng_ihdr& header, bool transparency) {
    switch (header.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE: return transparency ? 2 : 1;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return 4;
        default: return transparency ? 4 : 3;  // truecolour, palette
    }
}

}  // namespace

bool read_png(const uint8_t* data, uint64_t size, Allocator* allocator, const Rgba8Target& target, Rgba8Image& out) {
    Context context(allocator);
    spng_ctx* ctx = context.ctx;
    if (!ctx) {
        set_image_failure_reason("out of memory");
        return false;
    }
    spng_set_image_limits(ctx, kMaxImageSide, kMaxImageSide);
    spng_set_chunk_limits(ctx, kChunkLimit, kChunkCacheLimit);
    int code = spng_set_png_buffer(ctx, data, size_t(size));
    spng_ihdr header{};
    // The header is read only when the buffer was accepted; either failure reports libspng's
    // message through fail.
    if (code == 0) code = spng_get_ihdr(ctx, &header);
    if (code != 0) return fail(code);
    const char* reason = nullptr;
    // The content check runs on the header's dimensions before any pixel memory is placed.
    if (!check_image_content(data, size, header.width, header.height, &reason)) {
        set_image_failure_reason("%s", reason);
        return false;
    }
    spng_trns transparency{};
    const bool hasTransparency = spng_get_trns(ctx, &transparency) == 0;
    size_t bytes = 0;
    code = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &bytes);
    if (code != 0) return fail(code);
    uint8_t* pixels = target.place(target.context, header.width, header.height);
    // out.pixels is set before the null check, so a failed placement leaves it null.
    out.pixels = pixels;
    if (!pixels) {
        set_image_failure_reason("out of memory");
        return false;
    }
    code = spng_decode_image(ctx, pixels, bytes, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    // The chunks after the image, up to the end chunk: a file cut short fails.
    if (code == 0) code = spng_decode_chunks(ctx);
    if (code != 0) return fail(code);
    out.width = header.width;
    out.height = header.height;
    out.storedChannels = stored_channels(header, hasTransparency);
    out.sixteenBit = header.bit_depth == 16;
    return true;
}

}  // namespace qel
