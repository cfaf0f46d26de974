/*
 * Converts between float and binary16 by moving the sign, exponent and mantissa fields. The
 * exponent is rebiased by 112 (float bias 127 minus half bias 15), and the mantissa is shifted by
 * 13 bits.
 */
#include "core/math/half.h"

#include <cstring>

namespace qel {

float half_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1Fu;
    const uint32_t mantissa = h & 0x3FFu;
    uint32_t bits;
    if (exponent == 0) {
        bits = sign;
    } else if (exponent == 31) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

uint16_t float_to_half(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t e = (bits >> 23) & 0xFFu;
    const uint32_t m = bits & 0x7FFFFFu;
    if (e == 255) {
        if (m == 0) return static_cast<uint16_t>(sign | 0x7C00u);
        return static_cast<uint16_t>(sign | 0x7E00u | (m >> 13));  // quiet NaN, payload kept
    }
    // Float exponent 143 maps to half exponent 31, so magnitudes of 65536 and up become infinity.
    // An exponent of 112 or less would map to half exponent 0 or below, so it is flushed to signed
    // zero.
    if (e >= 143) return static_cast<uint16_t>(sign | 0x7C00u);
    if (e <= 112) return static_cast<uint16_t>(sign);
    // Round to nearest; ties go up (not to even), as the stored data expects.
    uint32_t kept = (m + 0x1000u + ((m >> 13) & 1u)) >> 13;
    uint32_t exponent = e - 112;
    // Rounding overflowed the 10-bit mantissa (for example, m all ones), so the value moves up to
    // the next power of two.
    if (kept == 0x400u) {
        kept = 0;
        ++exponent;  // 31 here is infinity
    }
    return static_cast<uint16_t>(sign | (exponent << 10) | kept);
}

}  // namespace qel
