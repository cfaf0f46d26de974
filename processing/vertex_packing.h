#pragma once
// Small value functions shared by meshes and textures: epsilon equality and the
// RGBA8 and R11G11B10 packed forms.
#include <cstdint>

#include "core/math/types.h"

namespace qel {

// epsilon >= |a - b|; NaN on either side gives false.
bool nearly_equal(float a, float b, float epsilon);
bool nearly_equal(float2 a, float2 b, float epsilon);
bool nearly_equal(float3 a, float3 b, float epsilon);
bool nearly_equal(float4 a, float4 b, float epsilon);

// Each channel: low 8 bits of (c * 255 + 0.5) truncated; R in bits 0-7.
uint32_t float4_to_rgba8(float4 value);
uint32_t float3_to_rgba8(float3 value);
float4 rgba8_to_float4(uint32_t value);
float3 rgba8_to_float3(uint32_t value);

// IEEE binary16 bits of a float, rounded to nearest with ties to even; tiny values
// become subnormals, values past the range infinity, NaN stays NaN with its
// payload. Texels, voxels and packed colours need ties to even, which the core's
// conversion does not give.
uint16_t float_to_half_nearest_even(float value);

// The packed unsigned float layout of B10G11R11_UFLOAT_PACK32 (R in bits 0-10).
uint32_t float3_to_r11g11b10f(float3 value);
float3 r11g11b10f_to_float3(uint32_t value);

// Low 8 bits of a float channel truncated toward zero, through a signed integer so
// that negative and oversized values wrap as meant instead of being undefined.
// NaN and values beyond the 64-bit range give 0.
inline uint32_t float_to_wrapped_byte(float value) {
    if (!(value > -9.2e18f && value < 9.2e18f)) return 0u;
    return static_cast<uint32_t>(static_cast<int64_t>(value)) & 0xFFu;
}

}  // namespace qel
