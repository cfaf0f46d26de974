#include "processing/image_decoder.h"

#include <cstdio>
#include <cstring>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "processing/dds_reader.h"
#include "processing/image_input_check.h"
#include "processing/stb_bridge.h"
#include "processing/vertex_packing.h"

namespace qel {

namespace {

// The byte count of a texture is an unsigned 32-bit number.
bool fits_texture(uint64_t width, uint64_t height, uint64_t bytesPerTexel) {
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

// stb_image trusts what a file declares: the file's structure and declared size
// are checked before it reads the header and before it allocates. False leaves
// the reason as stb_image's failure reason.
bool stb_input_is_safe(const uint8_t* data, int32_t size) {
    const char* reason = nullptr;
    if (!check_stb_image_structure(data, uint64_t(size), &reason)) {
        stb::set_failure_reason(reason);
        return false;
    }
    int32_t w = 0, h = 0, channels = 0;
    if (!stb::info_from_memory(data, size, &w, &h, &channels)) return false;
    // stb_image converts the channels of a 16-bit PNM with its 8-bit routine and
    // then reads twice the bytes it wrote.
    if (size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6') && stb::is_16_bit_from_memory(data, size)) {
        stb::set_failure_reason("16-bit PNM not supported");
        return false;
    }
    if (!check_stb_image_content(data, uint64_t(size), uint32_t(w), uint32_t(h), &reason)) {
        stb::set_failure_reason(reason);
        return false;
    }
    return true;
}

EAssetResult decode_8bit(const uint8_t* data, int32_t size, bool srgb, TextureAsset& out) {
    if (!stb_input_is_safe(data, size)) return EAssetResult::AssetNotFound;
    int32_t w = 0, h = 0, channels = 0;
    uint8_t* pixels = stb::load_8bit_from_memory(data, size, &w, &h, &channels, 4);
    if (!pixels) return EAssetResult::AssetNotFound;
    if (!fits_texture(uint32_t(w), uint32_t(h), 4)) {
        stb::image_free(pixels);
        return EAssetResult::InvalidData;
    }
    set_plain_2d(out, uint32_t(w), uint32_t(h), srgb ? ETextureFormat::RGBA8_SRGB : ETextureFormat::RGBA8);
    const uint32_t bytes = uint32_t(w) * uint32_t(h) * 4u;
    out.bytes.resize(bytes);
    std::memcpy(out.bytes.data(), pixels, bytes);
    stb::image_free(pixels);
    return EAssetResult::Success;
}

EAssetResult decode_float(const uint8_t* data, int32_t size, TextureAsset& out, Allocator* allocator) {
    if (!stb_input_is_safe(data, size)) return EAssetResult::AssetNotFound;
    int32_t w = 0, h = 0, channels = 0;
    float* pixels = stb::load_float_from_memory(data, size, &w, &h, &channels, 4);
    if (!pixels) return EAssetResult::AssetNotFound;
    const uint64_t values = uint64_t(uint32_t(w)) * uint32_t(h) * 4u;
    const bool sixteen = stb::is_16_bit_from_memory(data, size);
    if (!fits_texture(uint32_t(w), uint32_t(h), sixteen ? 8 : 16)) {
        stb::image_free(pixels);
        return EAssetResult::InvalidData;
    }
    set_plain_2d(out, uint32_t(w), uint32_t(h), ETextureFormat::RGBA32_Float);
    if (sixteen) {
        out.format = ETextureFormat::RGBA16_Float;
        uint16_t* halves = static_cast<uint16_t*>(allocator->allocate(values * 2, 8));
        if (!halves) {
            stb::image_free(pixels);
            return EAssetResult::OutOfMemory;
        }
        convert_float_to_half_parallel(pixels, halves, values);
        out.bytes.resize(static_cast<uint32_t>(values * 2));
        std::memcpy(out.bytes.data(), halves, values * 2);
        allocator->deallocate(halves);
    } else {
        out.bytes.resize(static_cast<uint32_t>(values * 4));
        std::memcpy(out.bytes.data(), pixels, values * 4);
    }
    stb::image_free(pixels);
    return EAssetResult::Success;
}

}  // namespace

void convert_float_to_half_parallel(const float* in, uint16_t* out, uint64_t count) {
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < static_cast<int64_t>(count); ++i) out[i] = float_to_half_nearest_even(in[i]);
}

EAssetResult decode_image_from_memory(EAssetFileType type, const uint8_t* data, uint32_t size, bool srgb,
                                      TextureAsset* out, Allocator* allocator) {
    if (!data || size == 0 || !out) return EAssetResult::InvalidData;
    switch (type) {
        case EAssetFileType::Png:
        case EAssetFileType::Jpg:
        case EAssetFileType::Bmp:
        case EAssetFileType::Tga:
        case EAssetFileType::Hdr: {
            if (size > 0x7FFFFFFFu) return EAssetResult::InvalidData;  // stb_image takes an int length
            stb::AllocatorHook hook(allocator);
            if (type == EAssetFileType::Hdr)
                return decode_float(data, static_cast<int32_t>(size), *out,
                                    allocator ? allocator : out->allocator);
            return decode_8bit(data, static_cast<int32_t>(size), srgb, *out);
        }
        case EAssetFileType::Dds:
            return load_dds_from_memory(data, size, *out) ? EAssetResult::Success : EAssetResult::InvalidData;
        case EAssetFileType::Exr: return load_exr_from_memory(data, size, *out);
        default: return EAssetResult::InvalidData;
    }
}

uint8_t* load_image_file(const char* path, int32_t* width, int32_t* height, int32_t* channels,
                         int32_t requestedChannels, Allocator* allocator) {
    if (!path || !width || !height || !channels) return nullptr;
    stb::AllocatorHook hook(allocator);
    // Read whole, so the file passes the same checks as one decoded from memory.
    Allocator* fileAllocator = memory_globals::system_allocator();
    FileBlock file;
    const EFileResult read = read_file(path, file, fileAllocator);
    if (read == EFileResult::OpenFailed) {
        stb::set_failure_reason("can't fopen");
        return nullptr;
    }
    if (read != EFileResult::Success || file.size > 0x7FFFFFFFu) {
        if (file.data) fileAllocator->deallocate(file.data);
        stb::set_failure_reason(read == EFileResult::EmptyFile ? "empty file" : "can't read file");
        return nullptr;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(file.data);
    const int32_t size = static_cast<int32_t>(file.size);
    uint8_t* pixels = stb_input_is_safe(bytes, size)
                          ? stb::load_8bit_from_memory(bytes, size, width, height, channels, requestedChannels)
                          : nullptr;
    fileAllocator->deallocate(file.data);
    return pixels;
}

void free_image_pixels(void* pixels, Allocator* allocator) {
    if (!pixels) return;
    stb::AllocatorHook hook(allocator);
    stb::image_free(pixels);
}

const char* image_failure_reason() {
    const char* reason = stb::failure_reason();
    return reason ? reason : "";
}

}  // namespace qel
