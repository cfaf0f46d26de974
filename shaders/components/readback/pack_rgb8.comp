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

// Each pixel is read once; the row and column come from one division, which
// the software device does lane by lane.
uvec3 pixel_bytes(uint p, uint pixels, uvec2 at) {
    if (p >= pixels) return uvec3(0u);
    vec4 c = texelFetch(_ColorTexture, ivec2(constants.x + at.x, constants.y + at.y), 0);
    return uvec3(srgb_byte(c.r), srgb_byte(c.g), srgb_byte(c.b));
}

void main() {
    uint t = gl_GlobalInvocationID.x;
    if (t >= constants.threads) return;
    uint pixels = constants.width * constants.height;
    uint bytes = pixels * 3u;
    uint first = 4u * t;
    uvec2 at = uvec2(first % constants.width, first / constants.width);
    uvec3 px[4];
    for (uint i = 0u; i < 4u; ++i) {
        px[i] = pixel_bytes(first + i, pixels, at);
        if (++at.x == constants.width) at = uvec2(0u, at.y + 1u);
    }
    uint words[3] = uint[3](px[0].x | px[0].y << 8 | px[0].z << 16 | px[1].x << 24,
                            px[1].y | px[1].z << 8 | px[2].x << 16 | px[2].y << 24,
                            px[2].z | px[3].x << 8 | px[3].y << 16 | px[3].z << 24);
    for (uint w = 0u; w < 3u; ++w) {
        uint word = 3u * t + w;
        if (4u * word >= bytes) return;
        _OutputBufferRW.words[word] = words[w];
    }
}
