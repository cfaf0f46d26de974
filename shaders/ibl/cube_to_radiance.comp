#version 460
#include "common.glsl"
#include "env_map.glsl"
// Level 0 of the radiance map (w x w, octahedral) from a cube map whose layers
// are the faces +X, -X, +Y, -Y, +Z, -Z: four samples per texel, as for long-lat.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform textureCube _InputTexCube;
layout(set = 0, binding = 1) uniform sampler _LinearWrapSampler;
layout(set = 0, binding = 2) buffer type__OutputBufferRW { uvec2 texels[]; } _OutputBufferRW;
layout(push_constant) uniform Constants { uint width; float invWidth; } pc;

void main() {
    uvec2 p = gl_GlobalInvocationID.xy;
    if (p.x >= pc.width || p.y >= pc.width) return;
    vec3 sum = vec3(0.0);
    for (uint j = 0u; j < 2u; ++j) {
        for (uint i = 0u; i < 2u; ++i) {
            vec2 uv = (vec2(p) + vec2(0.25 + 0.5 * float(i), 0.25 + 0.5 * float(j))) * pc.invWidth;
            sum += textureLod(samplerCube(_InputTexCube, _LinearWrapSampler), octahedral_decode(uv), 0.0).rgb;
        }
    }
    _OutputBufferRW.texels[p.y * pc.width + p.x] = pack_half4(finite_radiance(sum * 0.25));
}
