#pragma once
// Products, transposes, determinants and inverses of the 3x3 and 4x4 matrices.
#include "core/math/types.h"

namespace qel {

float4x4 float4x4_multiply(const float4x4& a, const float4x4& b);
float3x3 float3x3_multiply(const float3x3& a, const float3x3& b);

// Row vector times matrix.
float4 mul_float4_float4x4(float4 v, const float4x4& m);
float3 mul_float3_float3x3(float3 v, const float3x3& m);

// Matrix times column vector.
float4 mul_float4x4_float4(const float4x4& m, float4 v);
float3 mul_float3x3_float3(const float3x3& m, float3 v);

float4x4 float4x4_transpose(const float4x4& m);
float3x3 float3x3_transpose(const float3x3& m);

float float4x4_determinant(const float4x4& m);
float float3x3_determinant(const float3x3& m);

// The zero matrix when the determinant is exactly 0.
float4x4 float4x4_inverse(const float4x4& m);
// The zero matrix when |determinant| < 2^-24.
float3x3 float3x3_inverse(const float3x3& m);

}  // namespace qel
