#pragma once
// The sRGB transfer functions in single precision. The float4 forms leave alpha as it is.
#include "core/math/types.h"

namespace qel {

float linear_to_srgb(float x);
float srgb_to_linear(float x);
float3 linear_to_srgb(float3 c);
float3 srgb_to_linear(float3 c);
float4 linear_to_srgb(float4 c);
float4 srgb_to_linear(float4 c);

}  // namespace qel
