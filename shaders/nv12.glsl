// NV12 writer shared by the two conversion programs. The including program
// defines rgb_at(x, y): the sRGB-encoded colour (0..1) of a pixel. A program
// whose input is packed RGB8 also defines QEL_NV12_PACKED_RGB8 and
// rgb4_at(p, c): the four pixels from linear index p (a multiple of 4), read
// as three aligned words.
//
// Layout of _NV12BufferRW: the luma plane (width x height bytes), then the
// chroma plane (Cb, Cr byte pairs, one per 2 x 2 block, rows of width / 2
// pairs). Every invocation writes one whole 32-bit word, so no two
// invocations share a word: invocation i of the dispatch writes word i of the
// buffer. An 8 x 8 tile of the frame holds 24 words of NV12 (16 of luma, 8 of
// chroma), so a workgroup of 24 invocations per tile covers the buffer with
// none left idle.
// Y'CbCr is BT.601 in limited range, chroma the mean of its 2 x 2 block.
#ifndef QEL_NV12_GLSL
#define QEL_NV12_GLSL

layout(local_size_x = 24) in;

layout(set = 0, binding = 1) buffer type__NV12BufferRW { uint words[]; } _NV12BufferRW;
layout(push_constant) uniform Constants { uint width; uint height; } constants;

vec3 rgb_at(uint x, uint y);
#ifdef QEL_NV12_PACKED_RGB8
void rgb4_at(uint p, out vec3 c[4]);
#endif

uint luma_byte(vec3 c) {
    float y = 16.0 + 65.481 * c.r + 128.553 * c.g + 24.966 * c.b;
    return uint(clamp(floor(y + 0.5), 0.0, 255.0));
}

uvec2 chroma_bytes(vec3 c) {
    float cb = 128.0 - 37.797 * c.r - 74.203 * c.g + 112.0 * c.b;
    float cr = 128.0 + 112.0 * c.r - 93.786 * c.g - 18.214 * c.b;
    return uvec2(clamp(floor(vec2(cb, cr) + 0.5), 0.0, 255.0));
}

void main() {
    uint w = constants.width;
    uint h = constants.height;
    uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint word = group * gl_WorkGroupSize.x + gl_LocalInvocationIndex;
    uint lumaBytes = w * h;
    uint totalBytes = lumaBytes + lumaBytes / 2;
    uint first = word * 4u;
    if (first >= totalBytes) return;
#ifdef QEL_NV12_PACKED_RGB8
    // Whole words in one go: four luma bytes are four pixels in a row of the
    // input; two chroma pairs are a 4 x 2 block when a chroma row holds an
    // even number of pairs.
    if (first + 4u <= lumaBytes) {
        vec3 c[4];
        rgb4_at(first, c);
        _NV12BufferRW.words[word] = luma_byte(c[0]) | (luma_byte(c[1]) << 8u) | (luma_byte(c[2]) << 16u) |
                                    (luma_byte(c[3]) << 24u);
        return;
    }
    if (first >= lumaBytes && first + 4u <= totalBytes && ((w / 2u) & 1u) == 0u) {
        uint pair = (first - lumaBytes) / 2u;
        uint cx = pair % (w / 2u);
        uint cy = pair / (w / 2u);
        vec3 top[4];
        vec3 bottom[4];
        rgb4_at(2u * cy * w + 2u * cx, top);
        rgb4_at((2u * cy + 1u) * w + 2u * cx, bottom);
        uvec2 a = chroma_bytes((top[0] + top[1] + bottom[0] + bottom[1]) * 0.25);
        uvec2 b = chroma_bytes((top[2] + top[3] + bottom[2] + bottom[3]) * 0.25);
        _NV12BufferRW.words[word] = a.x | (a.y << 8u) | (b.x << 16u) | (b.y << 24u);
        return;
    }
#endif
    uint value = 0u;
    for (uint b = 0u; b < 4u; ++b) {
        uint at = first + b;
        if (at >= totalBytes) break;
        uint v;
        if (at < lumaBytes) {
            v = luma_byte(rgb_at(at % w, at / w));
        } else {
            uint pair = (at - lumaBytes) / 2u;
            uint cx = pair % (w / 2u);
            uint cy = pair / (w / 2u);
            vec3 c = (rgb_at(2u * cx, 2u * cy) + rgb_at(2u * cx + 1u, 2u * cy) + rgb_at(2u * cx, 2u * cy + 1u) +
                      rgb_at(2u * cx + 1u, 2u * cy + 1u)) * 0.25;
            uvec2 cbcr = chroma_bytes(c);
            v = ((at - lumaBytes) & 1u) == 0u ? cbcr.x : cbcr.y;
        }
        value |= v << (8u * b);
    }
    _NV12BufferRW.words[word] = value;
}

#endif
