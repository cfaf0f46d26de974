/*
 * Implements the epsilon comparisons, the 8-bit RGBA packing and the binary16 and packed
 * unsigned-float conversions the header declares. The vector comparisons AND the scalar test per
 * component, so one NaN component fails the whole vector. The R11G11B10 packing is built on the
 * half conversion: each channel is clamped at zero, rounded to half with ties to even, and then
 * cut down by dropping low mantissa bits.
 */
#include "processing/vertex_packing.h"

#include <cmath>
#include <cstring>

#include "core/math/half.h"

namespace qel {

bool nearly_equal(float a, float b, float epsilon) { return epsilon >= std::fabs(a - b); }

bool nearly_equal(float2 a, float2 b, float epsilon) {
    return nearly_equal(a.x, b.x, epsilon) && nearly_equal(a.y, b.y, epsilon);
}

bool nearly_equal(float3 a, float3 b, float epsilon) {
    return nearly_equal(a.x, b.x, epsilon) && nearly_equal(a.y, b.y, epsilon) && nearly_equal(a.z, b.z, epsilon);
}

bool nearly_equal(float4 a, float4 b, float epsilon) {
    return nearly_equal(a.x, b.x, epsilon) && nearly_equal(a.y, b.y, epsilon) &&
           nearly_equal(a.z, b.z, epsilon) && nearly_equal(a.w, b.w, epsilon);
}

// Example: 1.0 gives 255.5, kept as 255; 0.5 gives 128.0, so 128.
static uint32_t round_channel(float c) { return float_to_wrapped_byte(c * 255.0f + 0.5f); }

uint32_t float4_to_rgba8(float4 v) {
    return round_channel(v.x) | (round_channel(v.y) << 8) | (round_channel(v.z) << 16) | (round_channel(v.w) << 24);
}

uint32_t float3_to_rgba8(float3 v) {
    // The alpha byte stays zero.
    return round_channel(v.x) | (round_channel(v.y) << 8) | (round_channel(v.z) << 16);
}

float4 rgba8_to_float4(uint32_t v) {
    return float4(static_cast<float>(v & 0xFFu) / 255.0f, static_cast<float>((v >> 8) & 0xFFu) / 255.0f,
                  static_cast<float>((v >> 16) & 0xFFu) / 255.0f, static_cast<float>((v >> 24) & 0xFFu) / 255.0f);
}

float3 rgba8_to_float3(uint32_t v) {
    return float3(static_cast<float>(v & 0xFFu) / 255.0f, static_cast<float>((v >> 8) & 0xFFu) / 255.0f,
                  static_cast<float>((v >> 16) & 0xFFu) / 255.0f);
}

uint16_t float_to_half_nearest_even(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t e = (bits >> 23) & 0xFFu;
    uint32_t m = bits & 0x7FFFFFu;
    if (e == 255) {
        if (m == 0) return static_cast<uint16_t>(sign | 0x7C00u);
        // The quiet bit 0x200 is forced so that a payload whose top ten bits are zero stays NaN
        // instead of turning into infinity.
        return static_cast<uint16_t>(sign | 0x7E00u | (m >> 13));
    }
    // 127 - 15 = 112. For example, 1.0f has e = 127, which gives 15, the binary16 bias.
    const int32_t exponent = static_cast<int32_t>(e) - 112;  // rebiased for binary16
    if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
    if (exponent <= 0) {
        if (exponent < -10) return static_cast<uint16_t>(sign);  // below half the smallest subnormal
        m |= 0x800000u;
        // At exponent 0 the shift is 14, which keeps the implicit bit at bit 9. At -10 it is 24,
        // so kept is 0, and anything above halfway rounds up to the smallest subnormal.
        const uint32_t shift = static_cast<uint32_t>(14 - exponent);
        uint32_t kept = m >> shift;
        const uint32_t rest = m & ((1u << shift) - 1u);
        const uint32_t halfway = 1u << (shift - 1u);
        if (rest > halfway || (rest == halfway && (kept & 1u))) ++kept;  // may become the smallest normal
        return static_cast<uint16_t>(sign | kept);
    }
    uint32_t result = (static_cast<uint32_t>(exponent) << 10) | (m >> 13);
    const uint32_t rest = m & 0x1FFFu;
    // Example: 65520 has exponent 30, mantissa bits 0x3FF and rest 0x1000. The odd result rounds
    // up to 0x7C00, which is infinity.
    if (rest > 0x1000u || (rest == 0x1000u && (result & 1u))) ++result;  // a carry may reach infinity
    return static_cast<uint16_t>(sign | result);
}

uint32_t float3_to_r11g11b10f(float3 v) {
    // fmaxf returns the non-NaN operand, so NaN and negative channels become 0.
    const uint32_t hx = float_to_half_nearest_even(fmaxf(v.x, 0.0f));
    const uint32_t hy = float_to_half_nearest_even(fmaxf(v.y, 0.0f));
    const uint32_t hz = float_to_half_nearest_even(fmaxf(v.z, 0.0f));
    // Without its sign bit a half is 15 bits. Dropping 4 mantissa bits leaves 5 exponent bits and
    // 6 mantissa bits; blue drops 5 and keeps 5. The dropped bits are truncated, not rounded.
    // Example: 1.0 is half 0x3C00, which packs to 0x3C0.
    const uint32_t r = (hx >> 4) & 0x7FFu;
    const uint32_t g = (hy >> 4) & 0x7FFu;
    const uint32_t b = (hz >> 5) & 0x3FFu;
    return r | (g << 11) | (b << 22);
}

float3 r11g11b10f_to_float3(uint32_t v) {
    // The dropped bits come back as zeros, so decoding gives the truncated value.
    const uint16_t hr = static_cast<uint16_t>((v & 0x7FFu) << 4);
    const uint16_t hg = static_cast<uint16_t>(((v >> 11) & 0x7FFu) << 4);
    const uint16_t hb = static_cast<uint16_t>((v >> 22) << 5);
    return float3(half_to_float(hr), half_to_float(hg), half_to_float(hb));
}

}  // namespace qel
