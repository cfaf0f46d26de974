// OpenEXR images through tinyexr, mapped onto RGBA16_Float or RGBA32_Float.
#include <cstring>
#include <new>

#include <tinyexr.h>

#include "core/log.h"
#include "processing/exr_planes.h"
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
        release_image();
        if (headerParsed) FreeEXRHeader(&header);
    }
    // tinyexr frees the planes too: while their reservation still lives.
    void release_image() {
        if (imageLoaded) FreeEXRImage(&image);
        imageLoaded = false;
    }
};

void log_parse_failure(const char* err) {
    if (err) {
        QEL_LOG_ERROR(kTag, "Failed to parse EXR header: %s", err);
        FreeEXRErrorMessage(err);
    }
}

EAssetResult refuse_for_memory(uint64_t needed) {
    set_image_failure_reason("out of memory: the image needs %llu bytes", static_cast<unsigned long long>(needed));
    return EAssetResult::OutOfMemory;
}

// One call into tinyexr, which throws std::bad_alloc when memory runs out
// (exr_planes.h): Success with its code, OutOfMemory, or InvalidData for
// anything else it throws.
template <typename Call>
EAssetResult call_tinyexr(Call call, int& code) {
    try {
        code = call();
        return EAssetResult::Success;
    } catch (const std::bad_alloc&) {
        return EAssetResult::OutOfMemory;
    } catch (...) {
        QEL_LOG_ERROR(kTag, "Failed to decode EXR image.");
        return EAssetResult::InvalidData;
    }
}

// RGBA texels from the R, G, B (and A) planes; alpha is opaque without an A plane.
// False when the texels' block could not be had.
template <typename T>
bool interleave(const uint8_t* const planes[4], uint64_t texels, T opaque, TextureAsset& out) {
    if (!out.bytes.resize(static_cast<uint32_t>(texels * 4 * sizeof(T)))) return false;
    T* dst = reinterpret_cast<T*>(out.bytes.data());
    for (uint64_t i = 0; i < texels; ++i) {
        for (uint32_t c = 0; c < 3; ++c) std::memcpy(&dst[4 * i + c], planes[c] + sizeof(T) * i, sizeof(T));
        if (planes[3]) std::memcpy(&dst[4 * i + 3], planes[3] + sizeof(T) * i, sizeof(T));
        else dst[4 * i + 3] = opaque;
    }
    return true;
}

// The pixels of a parsed header into planes already reserved, then into the
// texture's texels. `needed` is what the planes and the texels take together.
EAssetResult decode_pixels(const uint8_t* data, uint64_t size, const int channels[4], uint64_t texels,
                           uint64_t needed, ExrState& state, TextureAsset& out) {
    const char* err = nullptr;
    // tinyexr releases a half-decoded image itself, by this count (which it only
    // sets on success); the image must not be released again after a failure.
    state.image.num_channels = state.header.num_channels;
    int loaded = -1;
    const EAssetResult called = call_tinyexr(
        [&] { return LoadEXRImageFromMemory(&state.image, &state.header, data, static_cast<size_t>(size), &err); },
        loaded);
    if (called != EAssetResult::Success) {
        // A throw left what tinyexr had made in the image.
        state.imageLoaded = true;
        return called == EAssetResult::OutOfMemory ? refuse_for_memory(needed) : called;
    }
    if (loaded != TINYEXR_SUCCESS) {
        log_parse_failure(err);
        return EAssetResult::InvalidData;
    }
    state.imageLoaded = true;
    if (!state.image.images || state.image.width <= 0 || state.image.height <= 0) return EAssetResult::InvalidData;

    const uint8_t* planes[4];
    for (int i = 0; i < 4; ++i) planes[i] = channels[i] >= 0 ? state.image.images[channels[i]] : nullptr;
    const bool held = state.header.pixel_types[channels[0]] == TINYEXR_PIXELTYPE_HALF
                          ? interleave<uint16_t>(planes, texels, uint16_t(0x3C00), out)
                          : interleave<float>(planes, texels, 1.0f, out);
    return held ? EAssetResult::Success : refuse_for_memory(needed);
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
    int parsed = -1;
    const EAssetResult called = call_tinyexr(
        [&] {
            return ParseEXRHeaderFromMemory(&state.header, &version, data, static_cast<size_t>(size), &err);
        },
        parsed);
    // A header that failed half-way still holds what tinyexr allocated for it.
    state.headerParsed = true;
    if (called != EAssetResult::Success) {
        // One that threw may count attributes it has no room for yet.
        if (!state.header.custom_attributes) state.header.num_custom_attributes = 0;
        if (called == EAssetResult::OutOfMemory) set_image_failure_reason("out of memory reading the EXR header");
        return called;
    }
    if (parsed != TINYEXR_SUCCESS) {
        log_parse_failure(err);
        return EAssetResult::InvalidData;
    }

    int channels[4] = {-1, -1, -1, -1};  // R, G, B, A
    for (int c = 0; c < state.header.num_channels; ++c) {
        const char* name = state.header.channels[c].name;
        for (int i = 0; i < 4; ++i)
            if (name[0] == "RGBA"[i] && name[1] == 0) channels[i] = c;
    }
    if (channels[0] < 0 || channels[1] < 0 || channels[2] < 0) {
        QEL_LOG_WARNING(kTag, "EXR image is missing one of the required R, G, B channels.");
        return EAssetResult::InvalidData;
    }
    const int type = state.header.pixel_types[channels[0]];
    for (int i = 1; i < 4; ++i) {
        if (channels[i] >= 0 && state.header.pixel_types[channels[i]] != type) {
            QEL_LOG_WARNING(kTag, "EXR image channels are of different types.");
            return EAssetResult::InvalidData;
        }
    }
    if (type != TINYEXR_PIXELTYPE_HALF && type != TINYEXR_PIXELTYPE_FLOAT) {
        QEL_LOG_WARNING(kTag, "EXR image channels are of unsupported type. %u", static_cast<unsigned>(type));
        return EAssetResult::InvalidData;
    }

    // The input checks bounded the data window; the texels' byte count is a
    // texture's, an unsigned 32-bit number.
    const EXRBox2i& window = state.header.data_window;
    const uint32_t width = static_cast<uint32_t>(int64_t(window.max_x) - window.min_x + 1);
    const uint32_t height = static_cast<uint32_t>(int64_t(window.max_y) - window.min_y + 1);
    const uint64_t texels = uint64_t(width) * height;
    const uint64_t texelBytes = texels * 4 * (type == TINYEXR_PIXELTYPE_HALF ? 2u : 4u);
    if (texelBytes > 0xFFFFFFFFull) return EAssetResult::InvalidData;

    // The texels and tinyexr's planes are had before it decodes: it writes
    // through its allocations unchecked.
    const uint64_t planeBytes =
        ExrPlaneReservation::bytes(texels, state.header.requested_pixel_types, state.header.num_channels);
    const uint64_t needed = planeBytes + texelBytes;
    if (out.bytes.capacity() < texelBytes && !out.bytes.set_capacity(static_cast<uint32_t>(texelBytes)))
        return refuse_for_memory(needed);
    ExrPlaneReservation planes(out.allocator, texels, state.header.requested_pixel_types, state.header.num_channels);
    const EAssetResult decoded =
        planes.held() ? decode_pixels(data, size, channels, texels, needed, state, out) : refuse_for_memory(needed);
    state.release_image();
    if (decoded != EAssetResult::Success) {
        out.bytes.deallocate();
        return decoded;
    }
    out.format = type == TINYEXR_PIXELTYPE_HALF ? ETextureFormat::RGBA16_Float : ETextureFormat::RGBA32_Float;
    out.width = width;
    out.height = height;
    out.depthOrLayers = 1;
    out.mips = 1;
    out.dimension = ETextureDimension::Tex2D;
    return EAssetResult::Success;
}

}  // namespace qel
