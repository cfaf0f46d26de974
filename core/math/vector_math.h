/*
 * Free operators and helpers on float2, float3 and float4 that work component by component, plus
 * the dot, cross, length and normalize products built on float3. All are constexpr except
 * abs_float2, length_float3 and normalize_float3, which call the math library.
 */
#pragma once
// Component-wise arithmetic and the geometric products of the vector types.
#include <cmath>

#include "core/math/types.h"

namespace qel {

constexpr float3 operator+(float3 a, float3 b) { return float3(a.x + b.x, a.y + b.y, a.z + b.z); }
constexpr float3 operator-(float3 a, float3 b) { return float3(a.x - b.x, a.y - b.y, a.z - b.z); }
constexpr float3 operator*(float3 a, float3 b) { return float3(a.x * b.x, a.y * b.y, a.z * b.z); }
constexpr float3 operator*(float3 a, float s) { return float3(a.x * s, a.y * s, a.z * s); }
constexpr float3 operator*(float s, float3 a) { return a * s; }
constexpr float3 operator/(float3 a, float s) { return float3(a.x / s, a.y / s, a.z / s); }
constexpr float3 operator-(float3 a) { return float3(-a.x, -a.y, -a.z); }

constexpr float2 operator*(float2 a, float s) { return float2(a.x * s, a.y * s); }
// Subtracts the scalar from each component, e.g. (3, 5) - 1 gives (2, 4).
constexpr float2 operator-(float2 a, float s) { return float2(a.x - s, a.y - s); }

constexpr float4 operator-(float4 a) { return float4(-a.x, -a.y, -a.z, -a.w); }

inline float2 abs_float2(float2 a) { return float2(std::fabs(a.x), std::fabs(a.y)); }

constexpr float3 cross_float3(float3 a, float3 b) {
    // For example, (1, 0, 0) crossed with (0, 1, 0) gives (0, 0, 1).
    return float3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

constexpr float dot_float3(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

inline float length_float3(float3 a) { return sqrtf(dot_float3(a, a)); }

// The zero vector stays zero.
inline float3 normalize_float3(float3 a) {
    const float len = length_float3(a);
    // The negated test also catches a NaN length, so a vector holding NaN returns zero too, as
    // does one whose length underflows to 0.
    if (!(len > 0.0f)) return float3();
    return a / len;
}

}  // namespace qel
