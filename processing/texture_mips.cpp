#include "processing/texture_mips.h"

#include <cstring>

#include "core/parallel_for.h"
#include "processing/texture_helpers.h"

namespace qel {

namespace {

uint32_t read_texel(const uint8_t* level, uint32_t x, uint32_t y, uint32_t width) {
    uint32_t v;
    std::memcpy(&v, level + (uint64_t(y) * width + x) * 4u, 4);
    return v;
}

// Texels of a level worth a chunk of their own: below it, waking a thread
// costs more than the chunk (a 64 x 64 level stays on the caller's thread).
constexpr uint32_t kTexelsPerChunk = 16384;

// Rows [first, last) of level (w, h) from the level above (W, H); sides of 1 clamp their second texel.
void fill_rows(const uint8_t* src, uint32_t W, uint32_t H, uint8_t* dst, uint32_t w, uint32_t first, uint32_t last,
               bool srgb) {
    for (uint32_t y = first; y < last; ++y) {
        const uint32_t y0 = 2 * y < H - 1 ? 2 * y : H - 1;
        const uint32_t y1 = 2 * y + 1 < H - 1 ? 2 * y + 1 : H - 1;
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t x0 = 2 * x < W - 1 ? 2 * x : W - 1;
            const uint32_t x1 = 2 * x + 1 < W - 1 ? 2 * x + 1 : W - 1;
            const uint32_t a = read_texel(src, x0, y0, W), b = read_texel(src, x1, y0, W);
            const uint32_t c = read_texel(src, x0, y1, W), d = read_texel(src, x1, y1, W);
            const uint32_t mean = srgb ? average_rgba8_srgb(a, b, c, d) : average_rgba8(a, b, c, d);
            std::memcpy(dst + (uint64_t(y) * w + x) * 4u, &mean, 4);
        }
    }
}

void fill_level(const uint8_t* src, uint32_t W, uint32_t H, uint8_t* dst, uint32_t w, uint32_t h, bool srgb) {
    const uint32_t rows = kTexelsPerChunk / w > 0 ? kTexelsPerChunk / w : 1;
    parallel_for(h, rows, [&](uint64_t first, uint64_t last) {
        fill_rows(src, W, H, dst, w, static_cast<uint32_t>(first), static_cast<uint32_t>(last), srgb);
    });
}

}  // namespace

uint32_t full_mip_count(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return 0;
    uint32_t levels = 1;
    while (width > 1 || height > 1) {
        width = width > 1 ? width / 2 : 1;
        height = height > 1 ? height / 2 : 1;
        ++levels;
    }
    return levels;
}

bool generate_rgba8_mips(TextureAsset& texture) {
    const bool srgb = texture.format == ETextureFormat::RGBA8_SRGB;
    if (texture.format != ETextureFormat::RGBA8 && !srgb) return false;
    if (texture.dimension != ETextureDimension::Tex2D || texture.mips != 1) return false;
    if (texture.width < 2 || texture.height < 2) return false;
    // The bytes must be exactly one level: anything else would be read past its end.
    if (uint64_t(texture.width) * texture.height * 4u != texture.bytes.size()) return false;

    // The whole chain's size, found once, so the texels grow in a single allocation.
    uint64_t texels = 0;
    for (uint32_t w = texture.width, h = texture.height;; w = w > 1 ? w / 2 : 1, h = h > 1 ? h / 2 : 1) {
        texels += uint64_t(w) * h;
        if (w == 1 && h == 1) break;
    }
    if (texels * 4u > 0xFFFFFFFFull) return false;
    // Exactly the chain: the growth rule would ask for twice the top level.
    const uint32_t bytes = static_cast<uint32_t>(texels * 4u);
    if (!texture.bytes.set_capacity(bytes) || !texture.bytes.resize(bytes)) return false;

    uint8_t* base = texture.bytes.data();
    uint64_t source = 0;
    uint64_t dest = uint64_t(texture.width) * texture.height;
    uint32_t W = texture.width, H = texture.height;
    uint32_t levels = 1;
    while (W > 1 || H > 1) {
        const uint32_t w = W > 1 ? W / 2 : 1, h = H > 1 ? H / 2 : 1;
        fill_level(base + source * 4u, W, H, base + dest * 4u, w, h, srgb);
        ++levels;
        source = dest;
        dest += uint64_t(w) * h;
        W = w;
        H = h;
    }
    texture.mips = levels;
    return true;
}

}  // namespace qel
