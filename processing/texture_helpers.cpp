/*
 * Builds textures on the CPU. combine_arm_textures packs up to three RGBA8 maps into one RGBA8
 * texture, taking one channel from each. cubemap_longlat_to_face_array resamples a long-lat
 * panorama into six cube faces. Both split their rows across parallel_for, and each chunk writes
 * only its own texels. face_direction is shared by the face conversion and cube_face_direction,
 * and the conversion repeats the mapping of direction_to_longlat_uv inline. average_rgba8 and
 * average_rgba8_srgb box-filter four packed texels.
 */
#include "processing/texture_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "core/math/vector_math.h"
#include "core/parallel_for.h"
#include "processing/color_space.h"
#include "processing/vertex_packing.h"

namespace qel {

namespace {

constexpr const char* kTag = "Texture Helpers";

// A texture's byte count is an unsigned 32-bit number.
constexpr uint64_t kMaxTextureBytes = 0xFFFFFFFFull;

// Texels per chunk of parallel work, sized so a chunk outweighs waking a
// thread for it: a packed texel is a few loads and stores, a cube texel a
// direction, two inverse trigonometric functions and a bilinear sample.
constexpr uint64_t kArmTexelsPerChunk = 65536;
// A cube texel costs far more than an ARM texel, so its chunks hold fewer texels.
constexpr uint64_t kCubeTexelsPerChunk = 4096;

// A source of the ARM packing, read nearest, top-left aligned.
struct ArmSource {
    // A null texture marks a source that contributes nothing, so the channel's default fill
    // applies.
    const TextureAsset* texture = nullptr;
    uint32_t channel = 0;

    bool usable() const { return texture != nullptr; }
    // Nearest lookup that scales the output coordinate to the source: with W = 1024 and w = 256, x
    // = 1023 gives 1023 * 256 / 1024 = 255.75, which becomes 255. The min keeps sx below w, and
    // the index reads byte `channel` of a 4-byte texel.
    uint8_t read(uint32_t x, uint32_t y, uint32_t W, uint32_t H) const {
        const uint32_t w = texture->width, h = texture->height;
        const uint32_t sx = std::min<uint32_t>(w - 1, static_cast<uint32_t>(uint64_t(x) * w / W));
        const uint32_t sy = std::min<uint32_t>(h - 1, static_cast<uint32_t>(uint64_t(y) * h / H));
        return texture->bytes.data()[(uint64_t(sy) * w + sx) * 4 + channel];
    }
};

// A map takes part when it is an RGBA8 image whose top level lies in its bytes.
ArmSource arm_source(const TextureAsset* texture, uint32_t channel, const char* formatMessage) {
    // A null texture, a wrong format, or bytes too short for the top level each give an unusable
    // source. Only the format case asserts; the others fall back silently.
    ArmSource source;
    if (!texture) return source;
    if (texture->format != ETextureFormat::RGBA8) {
        QEL_ASSERT_MSG("%s", formatMessage);
        return source;
    }
    // Requiring w * h * 4 bytes keeps read's index inside the vector, since sx < w and sy < h.
    if (texture->bytes.size() == 0 || texture->width == 0 || texture->height == 0 ||
        uint64_t(texture->width) * texture->height * 4 > texture->bytes.size())
        return source;
    source.texture = texture;
    source.channel = channel;
    return source;
}

}  // namespace

EAssetResult combine_arm_textures(const ArmCombinData* data, TextureAsset* out) {
    // A null data asserts, then continues as if every source were absent. A null out returns
    // Success and does nothing.
    if (!data) QEL_ASSERT_MSG("NULL ArmCombinData pointer");
    if (!out) return EAssetResult::Success;
    static const ArmCombinData kNone;
    const ArmCombinData& d = data ? *data : kNone;

    // W and H start at 1, so no sources gives a 1 x 1 texture. AO of 512 x 256 and roughness of
    // 256 x 1024 give 512 x 1024. A source is counted here even if arm_source later rejects it.
    uint32_t W = 1, H = 1;
    for (const TextureAsset* t : {d.ao, d.roughness, d.metalness}) {
        if (!t) continue;
        W = t->width > W ? t->width : W;
        H = t->height > H ? t->height : H;
    }
    // W and H may come from different maps: their product is only bounded here.
    if (uint64_t(W) * H * 4 > kMaxTextureBytes) {
        QEL_LOG_ERROR(kTag, "ARM texture of %u x %u texels is too large.", W, H);
        return EAssetResult::InvalidData;
    }
    // The resize comes before any field is set, so on failure out keeps its previous description.
    if (!out->bytes.resize(static_cast<uint32_t>(uint64_t(W) * H * 4))) return EAssetResult::OutOfMemory;
    out->format = ETextureFormat::RGBA8;
    out->dimension = ETextureDimension::Tex2D;
    out->width = W;
    out->height = H;
    out->depthOrLayers = 1;
    out->mips = 1;

    const ArmSource ao = arm_source(d.ao, 0, "AO texture is not in RGBA8 format");
    const ArmSource roughness = arm_source(d.roughness, 1, "Roughness texture is not in RGBA8 format");
    const ArmSource metalness = arm_source(d.metalness, 2, "Metalness texture is not in RGBA8 format");
    const uint8_t metalFallback = d.metalnessFallbackOne ? 255 : 0;
    uint8_t* dst = out->bytes.data();

    // Rows per chunk is 65536 / W, at least 1: W = 1024 gives 64 rows, and W = 100000 gives 1.
    const uint64_t rows = kArmTexelsPerChunk / W > 0 ? kArmTexelsPerChunk / W : 1;
    // Each invocation writes only rows [first, last). The sources are only read, so no locking is
    // needed.
    parallel_for(H, rows, [&](uint64_t first, uint64_t last) {
        for (uint32_t y = static_cast<uint32_t>(first); y < last; ++y) {
            for (uint32_t x = 0; x < W; ++x) {
                uint8_t* texel = dst + (uint64_t(y) * W + x) * 4;
                texel[0] = ao.usable() ? ao.read(x, y, W, H) : 255;
                texel[1] = roughness.usable() ? roughness.read(x, y, W, H) : 255;
                texel[2] = metalness.usable() ? metalness.read(x, y, W, H) : metalFallback;
                texel[3] = 255;
            }
        }
    });
    return EAssetResult::Success;
}

// s and t lie in [-1, 1], and the component set to plus or minus 1 picks the face in the order -Z,
// +Z, -Y, +Y, +X, -X.
static float3 face_direction(uint32_t face, float s, float t) {
    switch (face) {
        case 0: return float3(-s, t, -1.0f);
        case 1: return float3(s, t, 1.0f);
        case 2: return float3(t, -1.0f, -s);
        case 3: return float3(-t, 1.0f, -s);
        case 4: return float3(1.0f, t, -s);
        default: return float3(-1.0f, t, s);
    }
}

// uv in [0, 1] is mapped to [-1, 1]; uv (0.5, 0.5) on face 4 gives (1, 0, 0).
float3 cube_face_direction(uint32_t face, float2 uv) {
    return normalize_float3(face_direction(face, 2.0f * uv.x - 1.0f, 2.0f * uv.y - 1.0f));
}

// Longitude atan2(z, x) is shifted from [-pi, pi] to [0, 1], and latitude asin(y) from [-pi/2,
// pi/2] to [0, 1]. The direction (1, 0, 0) maps to (0.5, 0.5).
float2 direction_to_longlat_uv(float3 direction) {
    const float3 d = normalize_float3(direction);
    return float2((atan2f(d.z, d.x) + 3.1415927f) / 6.2831855f, (asinf(d.y) + 1.5707964f) / 3.1415927f);
}

EAssetResult cubemap_longlat_to_face_array(const TextureAsset& source, TextureAsset& out) {
    // Linear RGBA8 is refused along with every format other than these three.
    if (source.format != ETextureFormat::RGBA8_SRGB && source.format != ETextureFormat::RGBA16_Float &&
        source.format != ETextureFormat::RGBA32_Float) {
        QEL_ASSERT_MSG("cubemap_longlat_to_face_array Only support RGBA8_SRGB RGBA16_Float RGBA32_Float Textures.");
        return EAssetResult::InvalidData;
    }
    // Only the width is read. A width of 1 gives n = 0 and a successful empty six-layer texture.
    const uint32_t n = source.width / 2;
    // Width 4096 in RGBA32_Float gives 2048 * 2048 * 6 * 16 = 402653184 bytes, which fits. Width
    // 16384 gives 6442450944 bytes, which is refused.
    const uint64_t bytes = uint64_t(n) * n * 6 * source.texture_bytes_per_texel();
    if (bytes > kMaxTextureBytes) {
        QEL_LOG_ERROR(kTag, "Cube map of 6 faces of %u x %u texels is too large.", n, n);
        return EAssetResult::InvalidData;
    }
    if (!out.bytes.resize(static_cast<uint32_t>(bytes))) return EAssetResult::OutOfMemory;
    out.width = n;
    out.height = n;
    out.depthOrLayers = 6;
    out.mips = 1;
    out.dimension = ETextureDimension::TexCube;
    out.format = source.format;
    // Returning here also keeps the divisions by n below from seeing zero.
    if (n == 0) return EAssetResult::Success;

    const float inv = 1.0f / static_cast<float>(n);
    // The rows of all six faces in one go: face f's row i is row f * n + i.
    const uint64_t rows = kCubeTexelsPerChunk / n > 0 ? kCubeTexelsPerChunk / n : 1;
    parallel_for(uint64_t(6) * n, rows, [&](uint64_t first, uint64_t last) {
        for (uint64_t row = first; row < last; ++row) {
            const uint32_t f = static_cast<uint32_t>(row / n), i = static_cast<uint32_t>(row % n);
            for (uint32_t j = 0; j < n; ++j) {
                // Samples are taken at texel centres: with n = 2, j = 0 gives s = -0.5.
                const float s = (static_cast<float>(j) + 0.5f) * inv * 2.0f - 1.0f;
                const float t = (static_cast<float>(i) + 0.5f) * inv * 2.0f - 1.0f;
                const float3 d = normalize_float3(face_direction(f, s, t));
                const float2 uv((atan2f(d.z, d.x) + 3.1415927f) / 6.2831855f, (asinf(d.y) + 1.5707964f) / 3.1415927f);
                // The wrap sampler lets longitude cross the panorama's seam. store converts to
                // out's format and addresses face f as layer z = f.
                out.store(source.sample_bilinear_wrap(uv), j, i, f);
            }
        }
    });
    return EAssetResult::Success;
}

// Four bytes sum to at most 1020, so no channel spills into the next; 1, 2, 2 and 2 give 7 / 4 =
// 1.
uint32_t average_rgba8(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    uint32_t out = 0;
    for (uint32_t shift = 0; shift < 32; shift += 8) {
        const uint32_t sum = ((a >> shift) & 0xFFu) + ((b >> shift) & 0xFFu) + ((c >> shift) & 0xFFu) + ((d >> shift) & 0xFFu);
        out |= (sum / 4u) << shift;
    }
    return out;
}

// Each texel is taken to linear light, averaged, and converted back to sRGB bytes.
uint32_t average_rgba8_srgb(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    const float4 la = srgb_to_linear(rgba8_to_float4(a));
    const float4 lb = srgb_to_linear(rgba8_to_float4(b));
    const float4 lc = srgb_to_linear(rgba8_to_float4(c));
    const float4 ld = srgb_to_linear(rgba8_to_float4(d));
    const float4 mean((la.x + lb.x + lc.x + ld.x) * 0.25f, (la.y + lb.y + lc.y + ld.y) * 0.25f,
                      (la.z + lb.z + lc.z + ld.z) * 0.25f, (la.w + lb.w + lc.w + ld.w) * 0.25f);
    return float4_to_rgba8(linear_to_srgb(mean));
}

}  // namespace qel
