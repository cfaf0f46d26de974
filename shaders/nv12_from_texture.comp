#version 460
// sRGB frame in an image (its values taken as sRGB-encoded) to NV12.
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"

layout(set = 0, binding = 0) uniform texture2D _InputTexture;

vec3 rgb_at(uint x, uint y);

#include "nv12.glsl"

vec3 rgb_at(uint x, uint y) { return texelFetch(_InputTexture, ivec2(x, y), 0).rgb; }
