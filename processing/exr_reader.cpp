// OpenEXR images through tinyexr, mapped onto RGBA16_Float or RGBA32_Float.
#include <cstring>

#include <tinyexr.h>

#include "core/log.h"
#include "processing/image_decoder.h"
#include "processing/image_input_check.h"

namespace qel {

namespace {

constexpr uint32_t kExrMagic = 20000630u;
constexpr const char* kTag = "ImageLoader";

// Frees the header and the image on every path.
struct ExrState {
    EXRHeader header;
    EXRImage image;
    bool headerParsed = false;
    bool imageLoaded = false;
    ExrState() {
        InitEXRHeader(&header);
        InitEXRImage(&image);
    }
    ~ExrState() {
        if (imageLoaded) FreeEXRImage(&image);
        if (headerParsed) FreeEXRHeader(&header);
    }
};

void log_parse_failure(const char* err) {
    if (err) {
        QEL_LOG_ERROR(kTag, "Failed to parse EXR header: %s", err);
        FreeEXRErrorMessage(err);
    }
}

// RGBA texels from the R, G, B (and A) planes; alpha is opaque without an A plane.
// False when the texels would not fit a texture's 32-bit byte count.
template <typename T>
bool interleave(const uint8_t* const planes[4], uint64_t texels, T opaque, TextureAsset& out) {
    if (texels * 4 * sizeof(T) > 0xFFFFFFFFull) return false;
    out.bytes.resize(static_cast<uint32_t>(texels * 4 * sizeof(T)));
    T* dst = reinterpret_cast<T*>(out.bytes.data());
    for (uint64_t i = 0; i < texels; ++i) {
        for (uint32_t c = 0; c < 3; ++c) std::memcpy(&dst[4 * i + c], planes[c] + sizeof(T) * i, sizeof(T));
        if (planes[3]) std::memcpy(&dst[4 * i + 3], planes[3] + sizeof(T) * i, sizeof(T));
        else dst[4 * i + 3] = opaque;
    }
    return true;
}

}  // namespace

EAssetResult load_exr_from_memory(const uint8_t* data, uint64_t size, TextureAsset& out) {
    if (!data || size < 8) return EAssetResult::InvalidData;
    uint32_t magic;
    std::memcpy(&magic, data, 4);
    if (magic != kExrMagic || data[4] != 2) return EAssetResult::InvalidData;
    // tinyexr trusts the file's counts, offsets and sizes: they are checked
    // against the input first.
    const char* refused = nullptr;
    if (!check_exr_input(data, size, &refused)) {
        QEL_LOG_ERROR(kTag, "Failed to parse EXR header: %s", refused);
        return EAssetResult::InvalidData;
    }

    EXRVersion version;
    std::memset(&version, 0, sizeof(version));
    version.version = 2;
    version.tiled = (data[5] & 0x2) ? 1 : 0;
    version.long_name = (data[5] & 0x4) ? 1 : 0;
    version.non_image = (data[5] & 0x8) ? 1 : 0;
    version.multipart = (data[5] & 0x10) ? 1 : 0;

    ExrState state;
    const char* err = nullptr;
    const int parsed = ParseEXRHeaderFromMemory(&state.header, &version, data, static_cast<size_t>(size), &err);
    // A header that failed half-way still holds what tinyexr allocated for it.
    state.headerParsed = true;
    if (parsed != TINYEXR_SUCCESS) {
        log_parse_failure(err);
        return EAssetResult::InvalidData;
    }

    int r = -1, g = -1, b = -1, a = -1;
    for (int c = 0; c < state.header.num_channels; ++c) {
        const char* name = state.header.channels[c].name;
        if (std::strcmp(name, "R") == 0) r = c;
        else if (std::strcmp(name, "G") == 0) g = c;
        else if (std::strcmp(name, "B") == 0) b = c;
        else if (std::strcmp(name, "A") == 0) a = c;
    }
    if (r < 0 || g < 0 || b < 0) {
        QEL_LOG_WARNING(kTag, "EXR image is missing one of the required R, G, B channels.");
        return EAssetResult::InvalidData;
    }
    const int type = state.header.pixel_types[r];
    if (state.header.pixel_types[g] != type || state.header.pixel_types[b] != type ||
        (a >= 0 && state.header.pixel_types[a] != type)) {
        QEL_LOG_WARNING(kTag, "EXR image channels are of different types.");
        return EAssetResult::InvalidData;
    }

    err = nullptr;
    // tinyexr releases a half-decoded image itself, by this count (which it only
    // sets on success); the image must not be released again after a failure.
    state.image.num_channels = state.header.num_channels;
    if (LoadEXRImageFromMemory(&state.image, &state.header, data, static_cast<size_t>(size), &err) != TINYEXR_SUCCESS) {
        log_parse_failure(err);
        return EAssetResult::InvalidData;
    }
    state.imageLoaded = true;
    // Tiled images come as tiles, not planes: there is nothing to read here.
    if (!state.image.images || state.image.width <= 0 || state.image.height <= 0) return EAssetResult::InvalidData;

    const uint32_t width = static_cast<uint32_t>(state.image.width);
    const uint32_t height = static_cast<uint32_t>(state.image.height);
    const uint64_t texels = uint64_t(width) * height;
    const uint8_t* planes[4] = {state.image.images[r], state.image.images[g], state.image.images[b],
                                a >= 0 ? state.image.images[a] : nullptr};

    if (type == TINYEXR_PIXELTYPE_HALF) {
        if (!interleave<uint16_t>(planes, texels, uint16_t(0x3C00), out)) return EAssetResult::InvalidData;
        out.format = ETextureFormat::RGBA16_Float;
    } else if (type == TINYEXR_PIXELTYPE_FLOAT) {
        if (!interleave<float>(planes, texels, 1.0f, out)) return EAssetResult::InvalidData;
        out.format = ETextureFormat::RGBA32_Float;
    } else {
        QEL_LOG_WARNING(kTag, "EXR image channels are of unsupported type. %u", static_cast<unsigned>(type));
        return EAssetResult::InvalidData;
    }
    out.width = width;
    out.height = height;
    out.depthOrLayers = 1;
    out.mips = 1;
    out.dimension = ETextureDimension::Tex2D;
    return EAssetResult::Success;
}

}  // namespace qel
