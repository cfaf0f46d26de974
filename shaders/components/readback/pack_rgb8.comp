#version 460
// Program 107: the colour target packed as RGB8, three bytes per pixel, rows
// without padding. Thread t packs pixels 4t .. 4t + 3 of the region (x, y,
// width, height) into the three words 3t .. 3t + 2 of _OutputBufferRW; the
// last thread writes only the words that hold bytes of the region, so the
// buffer needs width * height * 3 bytes rounded up to a whole word.
// The target is an sRGB format: sampling decodes it, so the bytes are encoded
// again to give back what the target stores.
#extension GL_EXT_samplerless_texture_functions : require
#include "common.glsl"

layout(local_size_x = 32) in;

layout(set = 0, binding = 0) uniform texture2D _ColorTexture;
layout(set = 0, binding = 1) buffer type__OutputBufferRW { uint words[]; } _OutputBufferRW;
layout(push_constant) uniform Constants {
    uint width;
    uint height;
    uint x;
    uint y;
    uint threads;
} constants;

uint srgb_byte(float linear) {
    float v = clamp(linear, 0.0, 1.0);
    float s = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1.0 / 2.4) - 0.055;
    return uint(clamp(floor(s * 255.0 + 0.5), 0.0, 255.0));
}

uint channel(uint pixels, uint byteIndex) {
    uint p = byteIndex / 3u;
    if (p >= pixels) return 0u;
    uint px = p % constants.width;
    uint py = p / constants.width;
    vec4 c = texelFetch(_ColorTexture, ivec2(constants.x + px, constants.y + py), 0);
    uint k = byteIndex - 3u * p;
    return srgb_byte(k == 0u ? c.r : (k == 1u ? c.g : c.b));
}

void main() {
    uint t = gl_GlobalInvocationID.x;
    if (t >= constants.threads) return;
    uint pixels = constants.width * constants.height;
    uint bytes = pixels * 3u;
    for (uint w = 0u; w < 3u; ++w) {
        uint word = 3u * t + w;
        uint first = 4u * word;
        if (first >= bytes) return;
        uint value = 0u;
        for (uint b = 0u; b < 4u; ++b) value |= channel(pixels, first + b) << (8u * b);
        _OutputBufferRW.words[word] = value;
    }
}
