/*
 * Defines the value types that the math code passes by value: float vectors, unsigned vectors, the
 * quaternion, the 3x3 and 4x4 matrices and a half wrapper. Matrix elements sit in m[r][c]; row()
 * and set_row() read and write whole rows, and the transform code builds its matrices from these
 * rows. Default construction gives zero vectors and matrices but the identity quaternion.
 */
#pragma once
// The engine's math value types. Plain values in single precision; matrices
// are row-major and transform row vectors (p' = p x M).
#include <cstdint>

namespace qel {

struct float2 {
    float x = 0.0f, y = 0.0f;
    constexpr float2() = default;
    constexpr float2(float x_, float y_) : x(x_), y(y_) {}
};

struct float3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    constexpr float3() = default;
    constexpr float3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
    // Explicit, so a lone float cannot silently become a float3; float3(1.0f) is the uniform scale
    // used by float4x4_decompose.
    constexpr explicit float3(float v) : x(v), y(v), z(v) {}
};

struct float4 {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;
    constexpr float4() = default;
    constexpr float4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
    constexpr float4(float2 xy, float z_, float w_) : x(xy.x), y(xy.y), z(z_), w(w_) {}
    // Builds homogeneous vectors, such as float4(t, 1) for a translation row and float4(row, 0)
    // for an axis row.
    constexpr float4(float3 xyz, float w_) : x(xyz.x), y(xyz.y), z(xyz.z), w(w_) {}
};

struct uint2 {
    uint32_t x = 0, y = 0;
};

struct uint3 {
    uint32_t x = 0, y = 0, z = 0;
};

struct uint4 {
    uint32_t x = 0, y = 0, z = 0, w = 0;
};

// x, y, z is the imaginary part, w the scalar part.
struct quaternion {
    // w defaults to 1, so a default quaternion is the identity rotation.
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;
    constexpr quaternion() = default;
    constexpr quaternion(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
};

// Three rows of three floats; m[r][c] is element (r, c). Zero by default.
struct float3x3 {
    // Zero rather than identity; the inverse functions return this default for a singular matrix.
    float m[3][3] = {};

    constexpr float3x3() = default;
    constexpr float3x3(float3 r0, float3 r1, float3 r2)
        : m{{r0.x, r0.y, r0.z}, {r1.x, r1.y, r1.z}, {r2.x, r2.y, r2.z}} {}
    constexpr float3x3(float m00, float m01, float m02, float m10, float m11, float m12, float m20,
                       float m21, float m22)
        : m{{m00, m01, m02}, {m10, m11, m12}, {m20, m21, m22}} {}

    // Same as the default constructor.
    static constexpr float3x3 zero() { return float3x3(); }

    // No bounds check is made; r and c must be below 3.
    constexpr float& operator()(uint32_t r, uint32_t c) { return m[r][c]; }
    constexpr float operator()(uint32_t r, uint32_t c) const { return m[r][c]; }
    // row(r) is the image of axis r when the matrix transforms row vectors.
    constexpr float3 row(uint32_t r) const { return float3(m[r][0], m[r][1], m[r][2]); }
    constexpr void set_row(uint32_t r, float3 v) {
        m[r][0] = v.x;
        m[r][1] = v.y;
        m[r][2] = v.z;
    }
};

// Four rows of four floats; m[r][c] is element (r, c). Zero by default.
struct float4x4 {
    float m[4][4] = {};

    constexpr float4x4() = default;
    constexpr float4x4(float4 r0, float4 r1, float4 r2, float4 r3)
        : m{{r0.x, r0.y, r0.z, r0.w},
            {r1.x, r1.y, r1.z, r1.w},
            {r2.x, r2.y, r2.z, r2.w},
            {r3.x, r3.y, r3.z, r3.w}} {}
    constexpr float4x4(float m00, float m01, float m02, float m03, float m10, float m11, float m12,
                       float m13, float m20, float m21, float m22, float m23, float m30, float m31,
                       float m32, float m33)
        : m{{m00, m01, m02, m03}, {m10, m11, m12, m13}, {m20, m21, m22, m23}, {m30, m31, m32, m33}} {}

    constexpr float& operator()(uint32_t r, uint32_t c) { return m[r][c]; }
    constexpr float operator()(uint32_t r, uint32_t c) const { return m[r][c]; }
    constexpr float4 row(uint32_t r) const { return float4(m[r][0], m[r][1], m[r][2], m[r][3]); }
    constexpr void set_row(uint32_t r, float4 v) {
        m[r][0] = v.x;
        m[r][1] = v.y;
        m[r][2] = v.z;
        m[r][3] = v.w;
    }
};

// IEEE 754 binary16 bits; convert with half_to_float / float_to_half.
struct half {
    // Holds the raw bits only; no arithmetic is defined on half.
    uint16_t bits = 0;
};

// These pin the layouts to tightly packed 4-byte members with no padding. An array of float3
// therefore has a stride of 12, and a float4x4 is 16 contiguous floats in row order.
static_assert(sizeof(float2) == 8 && sizeof(float3) == 12 && sizeof(float4) == 16);
static_assert(sizeof(uint2) == 8 && sizeof(uint3) == 12 && sizeof(uint4) == 16);
static_assert(sizeof(quaternion) == 16 && sizeof(half) == 2);
static_assert(sizeof(float3x3) == 36 && sizeof(float4x4) == 64);

}  // namespace qel
