/*
 * Reads, writes, samples and serialises TextureAsset texels. load_f4 and store convert between
 * float4 and the stored format, and both check the texel's byte range against the byte count. The
 * two bilinear samplers read four texels through load_f4 from the top level of layer 0, clamping
 * or wrapping at the edges. A record is the header fields followed by the byte vector.
 * write_to_buffer or append_to_byte_array writes it, and read_from_buffer or read_from_bytes reads
 * it back in the same field order.
 */
#include "processing/texture_asset.h"

#include <cmath>
#include <cstring>

#include "core/log.h"
#include "core/math/half.h"
#include "processing/color_space.h"
#include "processing/vertex_packing.h"

namespace qel {

namespace {

// Component-wise linear interpolation: t = 0 gives a and t = 1 gives b.
float4 lerp4(float4 a, float4 b, float t) {
    return float4(a.x * (1.0f - t) + b.x * t, a.y * (1.0f - t) + b.y * t, a.z * (1.0f - t) + b.z * t,
                  a.w * (1.0f - t) + b.w * t);
}

// t00 and t10 are the left and right texels of the top row, t01 and t11 those of the bottom row.
// With tx = 0.25 and ty = 0 the result is 0.75 * t00 + 0.25 * t10.
float4 blend(float4 t00, float4 t10, float4 t01, float4 t11, float tx, float ty) {
    const float4 top = lerp4(t00, t10, tx);
    const float4 bottom = lerp4(t01, t11, tx);
    return float4(top.x * (1.0f - ty) + bottom.x * ty, top.y * (1.0f - ty) + bottom.y * ty,
                  top.z * (1.0f - ty) + bottom.z * ty, top.w * (1.0f - ty) + bottom.w * ty);
}

// Float to int32 for texel positions; values beyond the range saturate.
int32_t to_int32(float f) {
    // The negated comparison also sends NaN to INT32_MIN.
    if (!(f > -2147483648.0f)) return INT32_MIN;
    // As a float, 2147483647.0f rounds to 2^31, so any value reaching the cast lies strictly
    // between -2^31 and 2^31 and truncates toward zero without overflow.
    if (f >= 2147483647.0f) return INT32_MAX;
    return static_cast<int32_t>(f);
}

}  // namespace

// Any other format returns 0, which makes load_f4 and store refuse the access.
uint32_t TextureAsset::texture_bytes_per_texel() const {
    switch (format) {
        case ETextureFormat::RGBA8:
        case ETextureFormat::RGBA8_SRGB: return 4;
        case ETextureFormat::RGBA16_Float: return 8;
        case ETextureFormat::RGBA32_Float: return 16;
        default: return 0;
    }
}

float4 TextureAsset::load_f4(uint32_t x, uint32_t y, uint32_t z) const {
    const uint32_t bpp = texture_bytes_per_texel();
    if (bpp == 0) {
        QEL_ASSERT_MSG("Texture Asset: Unsupported texture format for load_f4.");
        return float4();
    }
    // With width 4 and height 2, texel (1, 1, 1) has index 1 + (1 + 2) * 4 = 13. The byte offset
    // is widened to 64 bits before it is multiplied.
    const uint32_t index = x + (y + z * height) * width;
    const uint64_t at = uint64_t(index) * bpp;
    // Out of range, it asserts and returns a default float4 instead of reading past the vector.
    if (at + bpp > bytes.size()) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return float4();
    }
    const uint8_t* p = bytes.data() + at;
    switch (format) {
        case ETextureFormat::RGBA8: {
            uint32_t v;
            // memcpy because the byte pointer need not be aligned for a uint32.
            std::memcpy(&v, p, 4);
            return rgba8_to_float4(v);
        }
        case ETextureFormat::RGBA8_SRGB: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            // sRGB texels come back in linear light; store applies the inverse, so a load followed
            // by a store works in the same space.
            return srgb_to_linear(rgba8_to_float4(v));
        }
        case ETextureFormat::RGBA16_Float: {
            uint16_t h[4];
            std::memcpy(h, p, 8);
            return float4(half_to_float(h[0]), half_to_float(h[1]), half_to_float(h[2]), half_to_float(h[3]));
        }
        // Only RGBA32_Float reaches this case, since every other format has bpp 0 and has already
        // returned. Its 16 bytes are copied as they are.
        default: {
            float4 v;
            std::memcpy(&v, p, 16);
            return v;
        }
    }
}

void TextureAsset::store(float4 value, uint32_t x, uint32_t y, uint32_t z) {
    const uint32_t bpp = texture_bytes_per_texel();
    if (bpp == 0) {
        QEL_ASSERT_MSG("Texture Asset: Unsupported texture format for store.");
        return;
    }
    const uint32_t index = x + (y + z * height) * width;
    const uint64_t at = uint64_t(index) * bpp;
    if (at + bpp > bytes.size()) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return;
    }
    uint8_t* p = bytes.data() + at;
    switch (format) {
        case ETextureFormat::RGBA8: {
            const uint32_t v = float4_to_rgba8(value);
            std::memcpy(p, &v, 4);
            break;
        }
        case ETextureFormat::RGBA8_SRGB: {
            const uint32_t v = float4_to_rgba8(linear_to_srgb(value));
            std::memcpy(p, &v, 4);
            break;
        }
        case ETextureFormat::RGBA16_Float: {
            // Each channel is rounded to the nearest half, with ties to even.
            const uint16_t h[4] = {float_to_half_nearest_even(value.x), float_to_half_nearest_even(value.y),
                                   float_to_half_nearest_even(value.z), float_to_half_nearest_even(value.w)};
            std::memcpy(p, h, 8);
            break;
        }
        default: std::memcpy(p, &value, 16); break;
    }
}

// There is no half-texel offset here, unlike the wrap sampler. With width 4 and u = 0.6, W * u =
// 2.4, so x0 = 2, x1 = 3 and tx = 0.4. With u = 0.95 the value is 3.8, the origin 3 clamps to 2,
// and tx = 0.8 still weights texel 3 most.
float4 TextureAsset::sample_bilinear_clamp(float2 uv) const {
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    const float fx = floorf(W * uv.x), fy = floorf(H * uv.y);
    // Origins are clamped to the last pair of texels, compared unsigned so that a
    // negative position also lands there; a texture of one texel repeats it.
    uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    if (width >= 2) {
        const uint32_t ix = static_cast<uint32_t>(to_int32(fx));
        x0 = ix < width - 2 ? ix : width - 2;
        x1 = x0 + 1;
    }
    if (height >= 2) {
        const uint32_t iy = static_cast<uint32_t>(to_int32(fy));
        y0 = iy < height - 2 ? iy : height - 2;
        y1 = y0 + 1;
    }
    // The weights come from the unclamped floor, so a clamped origin keeps the fraction of the
    // original position.
    const float tx = W * uv.x - fx, ty = H * uv.y - fy;
    return blend(load_f4(x0, y0, 0), load_f4(x1, y0, 0), load_f4(x0, y1, 0), load_f4(x1, y1, 0), tx, ty);
}

// The -0.5 centres samples on texels. With width 4 and u = 0, px = -0.5 gives x0 = 3, x1 = 0 and
// weight 0.5, so the two edge texels are averaged across the seam.
float4 TextureAsset::sample_bilinear_wrap(float2 uv) const {
    const float px = static_cast<float>(width) * uv.x - 0.5f;
    const float py = static_cast<float>(height) * uv.y - 0.5f;
    const float fx = floorf(px), fy = floorf(py);
    const int32_t ix = to_int32(fx), iy = to_int32(fy);
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    const uint32_t x0 = static_cast<uint32_t>(positive_modulo(ix, w));
    // The guard keeps ix + 1 from overflowing when to_int32 has saturated.
    const uint32_t x1 = static_cast<uint32_t>(positive_modulo(ix == INT32_MAX ? ix : ix + 1, w));
    const uint32_t y0 = static_cast<uint32_t>(positive_modulo(iy, h));
    const uint32_t y1 = static_cast<uint32_t>(positive_modulo(iy == INT32_MAX ? iy : iy + 1, h));
    return blend(load_f4(x0, y0, 0), load_f4(x1, y0, 0), load_f4(x0, y1, 0), load_f4(x1, y1, 0), px - fx, py - fy);
}

// In C++, a % b takes the sign of a. Adding b and reducing again lands the result in [0, b) for a
// positive b: for a = -1 and b = 4, -1 % 4 = -1, 4 - 1 = 3, and 3 % 4 = 3. The sum is formed in 64
// bits so it cannot overflow.
int32_t positive_modulo(int32_t a, int32_t b) {
    if (b == 0) return 0;
    if (b == -1) return 0;  // INT32_MIN % -1 overflows
    return static_cast<int32_t>((static_cast<int64_t>(b) + a % b) % b);
}

// The field order and widths (format as uint32, dimension as uint16) must match read_from_buffer
// and read_from_bytes. The chain stops at the first failed write.
bool TextureAsset::write_to_buffer(BinaryBuffer mBuff, uint32_t& offset) const {
    using namespace binary_buffer;
    return write_value(mBuff, offset, width) && write_value(mBuff, offset, height) &&
           write_value(mBuff, offset, depthOrLayers) && write_value(mBuff, offset, mips) &&
           write_value(mBuff, offset, static_cast<uint32_t>(format)) &&
           write_value(mBuff, offset, static_cast<uint16_t>(dimension)) &&
           write_vector(mBuff, offset, bytes, EmptyArray::Checked);
}

bool TextureAsset::append_to_byte_array(Vector<uint8_t>& out) const {
    using namespace binary_buffer;
    // The starting size is remembered so that a partial append can be cut back with shrink.
    const uint32_t start = out.size();
    const bool appended = append_value(out, width) && append_value(out, height) &&
                          append_value(out, depthOrLayers) && append_value(out, mips) &&
                          append_value(out, static_cast<uint32_t>(format)) &&
                          append_value(out, static_cast<uint16_t>(dimension)) && append_vector(out, bytes);
    if (!appended) out.shrink(start);
    return appended;
}

bool TextureAsset::read_from_buffer(BinaryBuffer mBuff, uint32_t& offset, bool* outOfMemory) {
    using namespace binary_buffer;
    // These locals are seeded with the current values because format and dimension are reassigned
    // below whether or not the reads succeeded.
    uint32_t formatValue = static_cast<uint32_t>(format);
    uint16_t dimensionValue = static_cast<uint16_t>(dimension);
    const bool ok = read_value(mBuff, offset, width) && read_value(mBuff, offset, height) &&
                    read_value(mBuff, offset, depthOrLayers) && read_value(mBuff, offset, mips) &&
                    read_value(mBuff, offset, formatValue) && read_value(mBuff, offset, dimensionValue) &&
                    read_vector(mBuff, offset, bytes, EmptyArray::Checked, outOfMemory);
    // This runs even when ok is false, so a failed read can leave the fields partly overwritten.
    format = static_cast<ETextureFormat>(formatValue);
    dimension = static_cast<ETextureDimension>(dimensionValue);
    return ok;
}

// Nothing here checks bounds. The result reflects only the vector read, and the locals start at 0
// rather than at the current values.
bool TextureAsset::read_from_bytes(const uint8_t*& cursor) {
    using namespace binary_buffer;
    uint32_t formatValue = 0;
    uint16_t dimensionValue = 0;
    read_value(cursor, width);
    read_value(cursor, height);
    read_value(cursor, depthOrLayers);
    read_value(cursor, mips);
    read_value(cursor, formatValue);
    read_value(cursor, dimensionValue);
    const bool held = read_vector(cursor, bytes);
    format = static_cast<ETextureFormat>(formatValue);
    dimension = static_cast<ETextureDimension>(dimensionValue);
    return held;
}

}  // namespace qel
