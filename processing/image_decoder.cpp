/*
 * Decodes image bytes into TextureAssets or bare pixel buffers. For PNG, JPEG, BMP, TGA and HDR
 * types the leading bytes pick the decoder: the JPEG and PNG readers write RGBA8 texels wherever
 * an Rgba8Target callback places them, and everything else goes through the stb bridge once the
 * size it declares has been checked. decode_image_from_memory dispatches by type to the 8-bit or
 * float paths, DDS or EXR, while load_image_file feeds a whole file through the same checks into a
 * bare pixel buffer. A null allocator means one static C-heap allocator, and failures leave a
 * per-thread reason string.
 */
#include "processing/image_decoder.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/parallel_for.h"
#include "processing/dds_reader.h"
#include "processing/image_input_check.h"
#include "processing/jpeg_reader.h"
#include "processing/png_reader.h"
#include "processing/stb_bridge.h"
#include "processing/vertex_packing.h"

namespace qel {

namespace {

// Per thread, so concurrent decodes keep separate reasons; longer text is cut to 255 characters.
thread_local char tFailureReason[256] = "";

// The C heap, for callers that pass no allocator.
class HeapAllocator final : public Allocator {
public:
    // A zero-byte request becomes one byte, so neither call meets the C library's zero-size cases.
    void* allocate(uint64_t size, uint32_t) override { return std::malloc(size ? size : 1); }
    void* reallocate(void* pointer, uint64_t size, uint32_t) override { return std::realloc(pointer, size ? size : 1); }
    void deallocate(void* pointer) override { std::free(pointer); }
    uint64_t allocation_size(void*) override { return 0; }
};

// Pixels handed out under a null allocator come from this heap, so they must be freed with null
// too.
Allocator* or_heap(Allocator* allocator) {
    static HeapAllocator heap;
    return allocator ? allocator : &heap;
}

// The decoder is chosen from the bytes, whatever type the file claims.
enum class Codec { Jpeg, Png, Stb };

// A JPEG starts with FF D8 and a PNG with its eight-byte signature; anything else, including a
// too-short buffer, goes to stb_image.
Codec codec_of(const uint8_t* data, uint64_t size) {
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return Codec::Jpeg;
    if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1A\n", 8) == 0) return Codec::Png;
    return Codec::Stb;
}

// The size is multiplied in 64 bits: 65536 x 65536 asks for 16 GiB rather than wrapping to zero.
uint8_t* place_in_block(void* allocator, uint32_t width, uint32_t height) {
    return static_cast<uint8_t*>(static_cast<Allocator*>(allocator)->allocate(uint64_t(width) * height * 4, 8));
}

// The reader writes straight into the texture's own vector with no copy; a failed resize gives
// null.
uint8_t* place_in_texture(void* texture, uint32_t width, uint32_t height) {
    Vector<uint8_t>& bytes = static_cast<TextureAsset*>(texture)->bytes;
    return bytes.resize(width * height * 4u) ? bytes.data() : nullptr;  // at most 16384 * 16384 * 4
}

bool read_rgba8(Codec codec, const uint8_t* data, uint64_t size, Allocator* allocator, const Rgba8Target& target,
                Rgba8Image& out) {
    return codec == Codec::Jpeg ? read_jpeg(data, size, target, out) : read_png(data, size, allocator, target, out);
}

// Into a block from the allocator, which a failure gives back.
bool read_rgba8_block(Codec codec, const uint8_t* data, uint64_t size, Allocator* allocator, Rgba8Image& out) {
    if (read_rgba8(codec, data, size, allocator, Rgba8Target{place_in_block, allocator}, out)) return true;
    // pixels is set once placed even if decoding then fails, so the block is given back here.
    if (out.pixels) allocator->deallocate(out.pixels);
    out.pixels = nullptr;
    return false;
}

// The byte count of a texture is an unsigned 32-bit number.
bool fits_texture(uint64_t width, uint64_t height, uint64_t bytesPerTexel) {
    // Products are 64-bit: 32768 x 32768 RGBA8 is 0x100000000 bytes, one past the limit, and is
    // refused.
    return width * height * bytesPerTexel <= 0xFFFFFFFFull;
}

void set_plain_2d(TextureAsset& out, uint32_t width, uint32_t height, ETextureFormat format) {
    out.width = width;
    out.height = height;
    out.depthOrLayers = 1;
    out.mips = 1;
    out.dimension = ETextureDimension::Tex2D;
    out.format = format;
}

void keep_stb_failure_reason() {
    const char* reason = stb::failure_reason();
    set_image_failure_reason("%s", reason ? reason : "unknown image type");
}

// stb_image trusts the size a file declares: it is checked before stb_image
// allocates. False leaves the reason as the failure reason.
bool stb_input_is_safe(const uint8_t* data, int32_t size) {
    int32_t w = 0, h = 0, channels = 0;
    // The header's dimensions come first, so check_image_content can judge them against the data
    // before any pixel allocation.
    if (!stb::info_from_memory(data, size, &w, &h, &channels)) {
        keep_stb_failure_reason();
        return false;
    }
    const char* reason = nullptr;
    if (!check_image_content(data, uint64_t(size), uint32_t(w), uint32_t(h), &reason)) {
        set_image_failure_reason("%s", reason);
        return false;
    }
    return true;
}

// 8-bit texels as stb_image widens them to float: colour (v / 255)^2.2, alpha v / 255.
void widen_to_float(const uint8_t* rgba, uint64_t texels, float* out) {
    // Tables are rebuilt per call so each channel costs one lookup; e.g. 128 gives about 0.2195 as
    // colour and 0.50196 as alpha.
    float colour[256], alpha[256];
    for (int v = 0; v < 256; ++v) {
        colour[v] = float(std::pow(double(float(v) / 255.0f), double(2.2f)));
        alpha[v] = float(v) / 255.0f;
    }
    for (uint64_t i = 0; i < texels; ++i) {
        out[4 * i] = colour[rgba[4 * i]];
        out[4 * i + 1] = colour[rgba[4 * i + 1]];
        out[4 * i + 2] = colour[rgba[4 * i + 2]];
        out[4 * i + 3] = alpha[rgba[4 * i + 3]];
    }
}

// RGBA8 texels cut down in place to `channels` (stb_image's grey weights).
void keep_channels(uint8_t* texels, uint64_t count, uint32_t channels) {
    // Texels are compacted forwards in place: texel i is written from i * channels and never
    // reaches a later texel, and all four bytes are read before writing.
    if (channels == 4) return;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t r = texels[4 * i], g = texels[4 * i + 1], b = texels[4 * i + 2], a = texels[4 * i + 3];
        // The weights sum to 256, so white stays white: (255*77 + 255*150 + 255*29) >> 8 = 255.
        const uint8_t grey = uint8_t((uint32_t(r) * 77 + uint32_t(g) * 150 + uint32_t(b) * 29) >> 8);
        uint8_t* to = texels + i * channels;
        if (channels == 1) {
            to[0] = grey;
        } else if (channels == 2) {
            to[0] = grey;
            to[1] = a;
        } else {
            // Any count other than 1, 2 or 4 keeps R, G and B and drops alpha.
            to[0] = r;
            to[1] = g;
            to[2] = b;
        }
    }
}

EAssetResult decode_8bit(Codec codec, const uint8_t* data, int32_t size, bool srgb, TextureAsset& out,
                         Allocator* allocator) {
    const ETextureFormat format = srgb ? ETextureFormat::RGBA8_SRGB : ETextureFormat::RGBA8;
    if (codec != Codec::Stb) {
        Rgba8Image image;
        if (allocator == out.allocator) {
            // The texture's bytes are the caller's allocator's memory: decoded in place.
            if (!read_rgba8(codec, data, uint64_t(size), allocator, Rgba8Target{place_in_texture, &out}, image)) {
                // Drops whatever the reader placed before failing, leaving the texture empty.
                out.bytes.clear();
                return EAssetResult::AssetNotFound;
            }
            set_plain_2d(out, image.width, image.height, format);
            return EAssetResult::Success;
        }
        // With another allocator the texels are decoded into its block and copied into the
        // texture's vector; the block is freed whether or not the copy fits.
        if (!read_rgba8_block(codec, data, uint64_t(size), allocator, image)) return EAssetResult::AssetNotFound;
        set_plain_2d(out, image.width, image.height, format);
        const uint32_t bytes = image.width * image.height * 4u;
        const bool held = out.bytes.resize(bytes);
        if (held) std::memcpy(out.bytes.data(), image.pixels, bytes);
        allocator->deallocate(image.pixels);
        return held ? EAssetResult::Success : EAssetResult::OutOfMemory;
    }
    stb::AllocatorHook hook(allocator);
    if (!stb_input_is_safe(data, size)) return EAssetResult::AssetNotFound;
    int32_t w = 0, h = 0, channels = 0;
    uint8_t* pixels = stb::load_8bit_from_memory(data, size, &w, &h, &channels, 4);
    if (!pixels) {
        keep_stb_failure_reason();
        return EAssetResult::AssetNotFound;
    }
    if (!fits_texture(uint32_t(w), uint32_t(h), 4)) {
        stb::image_free(pixels);
        return EAssetResult::InvalidData;
    }
    set_plain_2d(out, uint32_t(w), uint32_t(h), format);
    const uint32_t bytes = uint32_t(w) * uint32_t(h) * 4u;
    const bool held = out.bytes.resize(bytes);
    if (held) std::memcpy(out.bytes.data(), pixels, bytes);
    stb::image_free(pixels);
    return held ? EAssetResult::Success : EAssetResult::OutOfMemory;
}

// A JPEG or PNG file asked for as floats: its 8-bit texels widened, stored as
// halves when the file holds 16-bit samples.
EAssetResult decode_float_from_rgba8(Codec codec, const uint8_t* data, int32_t size, TextureAsset& out,
                                     Allocator* allocator) {
    Rgba8Image image;
    if (!read_rgba8_block(codec, data, uint64_t(size), allocator, image)) return EAssetResult::AssetNotFound;
    const uint64_t texels = uint64_t(image.width) * image.height;
    // 8 bytes per texel for halves, 16 for floats: 20000 x 20000 passes as halves (3.2e9 bytes)
    // but is refused as floats (6.4e9).
    if (!fits_texture(image.width, image.height, image.sixteenBit ? 8 : 16)) {
        allocator->deallocate(image.pixels);
        set_image_failure_reason("image too large");
        return EAssetResult::InvalidData;
    }
    set_plain_2d(out, image.width, image.height, image.sixteenBit ? ETextureFormat::RGBA16_Float
                                                                   : ETextureFormat::RGBA32_Float);
    if (!image.sixteenBit) {
        const bool held = out.bytes.resize(static_cast<uint32_t>(texels * 16));
        if (held) widen_to_float(image.pixels, texels, reinterpret_cast<float*>(out.bytes.data()));
        allocator->deallocate(image.pixels);
        return held ? EAssetResult::Success : EAssetResult::OutOfMemory;
    }
    // Halving needs a float staging buffer first: 1000 x 1000 texels take 16 MB of staging for an
    // 8 MB texture.
    float* floats = static_cast<float*>(allocator->allocate(texels * 16, 8));
    if (!floats) {
        allocator->deallocate(image.pixels);
        return EAssetResult::OutOfMemory;
    }
    widen_to_float(image.pixels, texels, floats);
    allocator->deallocate(image.pixels);
    const bool held = out.bytes.resize(static_cast<uint32_t>(texels * 8));
    if (held) convert_float_to_half_parallel(floats, reinterpret_cast<uint16_t*>(out.bytes.data()), texels * 4);
    allocator->deallocate(floats);
    return held ? EAssetResult::Success : EAssetResult::OutOfMemory;
}

EAssetResult decode_float(Codec codec, const uint8_t* data, int32_t size, TextureAsset& out, Allocator* allocator) {
    if (codec != Codec::Stb) return decode_float_from_rgba8(codec, data, size, out, allocator);
    stb::AllocatorHook hook(allocator);
    if (!stb_input_is_safe(data, size)) return EAssetResult::AssetNotFound;
    int32_t w = 0, h = 0, channels = 0;
    float* pixels = stb::load_float_from_memory(data, size, &w, &h, &channels, 4);
    if (!pixels) {
        keep_stb_failure_reason();
        return EAssetResult::AssetNotFound;
    }
    if (!fits_texture(uint32_t(w), uint32_t(h), 16)) {
        stb::image_free(pixels);
        return EAssetResult::InvalidData;
    }
    // BMP, TGA and Radiance files hold no 16-bit samples.
    set_plain_2d(out, uint32_t(w), uint32_t(h), ETextureFormat::RGBA32_Float);
    const uint64_t values = uint64_t(uint32_t(w)) * uint32_t(h) * 4u;
    const bool held = out.bytes.resize(static_cast<uint32_t>(values * 4));
    if (held) std::memcpy(out.bytes.data(), pixels, values * 4);
    stb::image_free(pixels);
    return held ? EAssetResult::Success : EAssetResult::OutOfMemory;
}

uint8_t* load_pixels(const uint8_t* bytes, int32_t size, int32_t* width, int32_t* height, int32_t* channels,
                     int32_t requestedChannels, Allocator* allocator) {
    // The stb path passes requestedChannels to stb unchecked; the reader path checks it below, 0
    // meaning the file's own count.
    const Codec codec = codec_of(bytes, uint64_t(size));
    if (codec == Codec::Stb) {
        stb::AllocatorHook hook(allocator);
        if (!stb_input_is_safe(bytes, size)) return nullptr;
        uint8_t* pixels = stb::load_8bit_from_memory(bytes, size, width, height, channels, requestedChannels);
        if (!pixels) keep_stb_failure_reason();
        return pixels;
    }
    if (requestedChannels < 0 || requestedChannels > 4) {
        set_image_failure_reason("bad req_comp");
        return nullptr;
    }
    Rgba8Image image;
    if (!read_rgba8_block(codec, bytes, uint64_t(size), allocator, image)) return nullptr;
    // The block stays width * height * 4 bytes; only its front holds the compacted texels.
    keep_channels(image.pixels, uint64_t(image.width) * image.height,
                  requestedChannels ? uint32_t(requestedChannels) : image.storedChannels);
    *width = int32_t(image.width);
    *height = int32_t(image.height);
    *channels = int32_t(image.storedChannels);
    return image.pixels;
}

}  // namespace

void convert_float_to_half_parallel(const float* in, uint16_t* out, uint64_t count) {
    // A value takes a few nanoseconds: only a large image is worth other threads.
    parallel_for(count, 262144, [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) out[i] = float_to_half_nearest_even(in[i]);
    });
}

EAssetResult decode_image_from_memory(EAssetFileType type, const uint8_t* data, uint32_t size, bool srgb,
                                      TextureAsset* out, Allocator* allocator) {
    // A reader that fails without a reason of its own must not show the one
    // an earlier decode on this thread left.
    set_image_failure_reason("invalid or unsupported image data");
    // Null or empty input fails before any decoder runs, keeping the generic reason set above.
    if (!data || size == 0 || !out) return EAssetResult::InvalidData;
    switch (type) {
        case EAssetFileType::Png:
        case EAssetFileType::Jpg:
        case EAssetFileType::Bmp:
        case EAssetFileType::Tga:
        case EAssetFileType::Hdr: {
            if (size > 0x7FFFFFFFu) return EAssetResult::InvalidData;  // stb_image takes an int length
            // The bytes, not the type, pick the decoder: a record typed Bmp that holds PNG bytes
            // decodes as PNG.
            const Codec codec = codec_of(data, size);
            // Floats fall back to the texture's own allocator, then the heap, and ignore srgb; the
            // 8-bit path falls back straight to the heap.
            if (type == EAssetFileType::Hdr)
                return decode_float(codec, data, int32_t(size), *out, or_heap(allocator ? allocator : out->allocator));
            return decode_8bit(codec, data, int32_t(size), srgb, *out, or_heap(allocator));
        }
        case EAssetFileType::Dds:
            // The DDS reader reports only pass or fail, so every refusal is InvalidData.
            return load_dds_from_memory(data, size, *out) ? EAssetResult::Success : EAssetResult::InvalidData;
        case EAssetFileType::Exr: return load_exr_from_memory(data, size, *out);
        default: return EAssetResult::InvalidData;
    }
}

uint8_t* load_image_file(const char* path, int32_t* width, int32_t* height, int32_t* channels,
                         int32_t requestedChannels, Allocator* allocator) {
    if (!path || !width || !height || !channels) return nullptr;
    // Read whole, so the file passes the same checks as one decoded from memory.
    Allocator* fileAllocator = memory_globals::system_allocator();
    FileBlock file;
    const EFileResult read = read_file(path, file, fileAllocator);
    // An open failure has its own reason; an empty file, a read error or a file over 0x7FFFFFFF
    // bytes frees the block and fails.
    if (read == EFileResult::OpenFailed) {
        set_image_failure_reason("can't fopen");
        return nullptr;
    }
    if (read != EFileResult::Success || file.size > 0x7FFFFFFFu) {
        if (file.data) fileAllocator->deallocate(file.data);
        set_image_failure_reason(read == EFileResult::EmptyFile ? "empty file" : "can't read file");
        return nullptr;
    }
    uint8_t* pixels = load_pixels(static_cast<const uint8_t*>(file.data), static_cast<int32_t>(file.size), width,
                                  height, channels, requestedChannels, or_heap(allocator));
    fileAllocator->deallocate(file.data);
    return pixels;
}

// Takes the same allocator load_image_file was given; null again means the static heap.
void free_image_pixels(void* pixels, Allocator* allocator) {
    if (pixels) or_heap(allocator)->deallocate(pixels);
}

// Points at this thread's buffer, whose text changes at the thread's next decode.
const char* image_failure_reason() { return tFailureReason; }

void set_image_failure_reason(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(tFailureReason, sizeof(tFailureReason), format, args);
    va_end(args);
}

}  // namespace qel
