/*
 * Single-precision sRGB encoding and decoding per channel; vector forms apply the scalar one to x,
 * y and z and leave w.
 */
#include "processing/color_space.h"

#include <cmath>

namespace qel {

float linear_to_srgb(float x) {
    // The slope of the linear segment is 12.92321, continuous with the curve.
    if (x <= 0.0031308f) return x * 12.92321f;
    // 0.41666666 is 1/2.4. For example, x = 0.5 gives 1.055 × 0.7492 - 0.055 ≈ 0.7354.
    return 1.055f * powf(x, 0.41666666f) - 0.055f;
}

float srgb_to_linear(float x) {
    if (x <= 0.04045f) return x / 12.92f;
    return powf((x + 0.055f) / 1.055f, 2.4f);
}

float3 linear_to_srgb(float3 c) { return float3(linear_to_srgb(c.x), linear_to_srgb(c.y), linear_to_srgb(c.z)); }
float3 srgb_to_linear(float3 c) { return float3(srgb_to_linear(c.x), srgb_to_linear(c.y), srgb_to_linear(c.z)); }
float4 linear_to_srgb(float4 c) { return float4(linear_to_srgb(c.x), linear_to_srgb(c.y), linear_to_srgb(c.z), c.w); }
float4 srgb_to_linear(float4 c) { return float4(srgb_to_linear(c.x), srgb_to_linear(c.y), srgb_to_linear(c.z), c.w); }

}  // namespace qel
