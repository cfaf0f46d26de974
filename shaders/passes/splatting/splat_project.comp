#version 460
#include "common.glsl"
#include "passes/splatting/splat_common.glsl"
#include "sh_degree3.glsl"
#include "trained_color.glsl"
// One thread per visible splat, in sorted order: projects the gaussian to a
// screen-space ellipse (splat_footprint) and evaluates its colour for the
// direction from the camera.
layout(local_size_x = 1024) in;

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) readonly buffer type__SplatDataBuffer { GpuSplat r[]; } _SplatDataBuffer;
layout(set = 0, binding = 3) readonly buffer type__ChunkDataBuffer { GpuSplatChunk r[]; } _ChunkDataBuffer;
layout(set = 0, binding = 4) readonly buffer type__SplatIndexBufferRW { uint v[]; } _SplatIndexBufferRW;
layout(set = 0, binding = 5) writeonly buffer type__SplatViewDataRW { GpuSplatView r[]; } _SplatViewDataRW;
layout(set = 0, binding = 6) readonly buffer type__IndirectBufferRW { uint v[]; } _IndirectBufferRW;
layout(push_constant) uniform Constants { uint count; } pc;

// Linear colour seen from `direction` (in the light field's frame).
vec3 splat_color(GpuSplat s, vec3 direction) {
    float b[16];
    sh_basis16(direction, b);
    vec3 colour = vec3(0.5);
    for (uint i = 0u; i < 16u; ++i) {
        uint first = (3u * i) >> 1;
        colour += b[i] * sh_half_triplet(s.sh[first], s.sh[first + 1u], i);
    }
    return trained_color_to_linear(colour);
}

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= min(_IndirectBufferRW.v[1], pc.count)) return;
    GpuCamera c = _CameraBuffer.r[_GlobalCB.g.cameraIndex];
    GpuSplat s = _SplatDataBuffer.r[_SplatIndexBufferRW.v[i]];
    GpuSplatChunk chunk = _ChunkDataBuffer.r[s.chunk];

    SplatFootprint f = splat_footprint(c, s, chunk);
    float det = f.cov.x * f.cov.z - f.cov.y * f.cov.y;
    GpuSplatView view;
    view.center = f.center;
    view.depth = f.clip.z / f.clip.w;
    float opacity = s.opacity;
    if (!(det > 0.0)) {
        det = 1.0;
        opacity = 0.0;  // degenerate: drawn as nothing
    }
    view.conicXX = f.cov.z / det;
    view.conicXY = -f.cov.y / det;
    view.conicYY = f.cov.x / det;
    vec3 direction = normalize(s.position - c.position);
    vec3 colour = splat_color(s, transpose(rows_to_mat3(chunk.rotation)) * direction);
    view.colorRG = packHalf2x16(colour.rg);
    view.colorBOpacity = packHalf2x16(vec2(colour.b, opacity));
    _SplatViewDataRW.r[i] = view;
}
