#version 460
#include "common.glsl"
#include "env_map.glsl"
// Level 0 of the radiance map (w x w, octahedral) from a long-lat image: each
// texel averages four bilinear samples of the source at its 2 x 2 sub-texel
// centres. The levels below are made by the mip program.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2D _InputTex2D;
layout(set = 0, binding = 1) uniform sampler _LinearWrapSampler;
layout(set = 0, binding = 2) buffer type__OutputBufferRW { uvec2 texels[]; } _OutputBufferRW;
layout(push_constant) uniform Constants { uint width; float invWidth; } pc;

void main() {
    uvec2 p = gl_GlobalInvocationID.xy;
    if (p.x >= pc.width || p.y >= pc.width) return;
    vec2 size = vec2(textureSize(sampler2D(_InputTex2D, _LinearWrapSampler), 0));
    // Rows wrap onto the wrong pole: keep v inside the first and last row centres.
    float vMin = 0.5 / size.y, vMax = 1.0 - vMin;
    vec3 sum = vec3(0.0);
    for (uint j = 0u; j < 2u; ++j) {
        for (uint i = 0u; i < 2u; ++i) {
            vec2 uv = (vec2(p) + vec2(0.25 + 0.5 * float(i), 0.25 + 0.5 * float(j))) * pc.invWidth;
            vec2 source = longlat_uv(octahedral_decode(uv));
            source.y = clamp(source.y, vMin, vMax);
            sum += textureLod(sampler2D(_InputTex2D, _LinearWrapSampler), source, 0.0).rgb;
        }
    }
    _OutputBufferRW.texels[p.y * pc.width + p.x] = pack_half4(finite_radiance(sum * 0.25));
}
