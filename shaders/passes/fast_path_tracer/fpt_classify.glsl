// Tile classification: one group per 8 x 8 tile of the view; a tile where any
// pixel (any sample, QEL_FPT_MS) shows geometry goes on the first tile list
// and counts into dispatch record 0.
#include "common.glsl"
#include "view.glsl"
#include "passes/fast_path_tracer/fpt_targets.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) buffer type__IndirectDispatchArgsRW { uint w[]; } _IndirectDispatchArgsRW;
layout(set = 0, binding = 3) buffer type__TileBufferRW { uint t[]; } _TileBufferRW;
layout(push_constant) uniform Constants { uint samples; } pc;

shared uint anyGeometry;

void main() {
    if (gl_LocalInvocationIndex == 0u) anyGeometry = 0u;
    barrier();
    uvec2 size = camera_size(_CameraBuffer.r[_GlobalCB.g.cameraIndex]);
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (all(lessThan(uvec2(p), size))) {
        int samples = min(target_samples(), int(max(pc.samples, 1u)));
        for (int s = 0; s < samples; ++s)
            if (target_visibility(p, s) != kVBufferEmpty) anyGeometry = 1u;
    }
    barrier();
    if (gl_LocalInvocationIndex == 0u && anyGeometry != 0u) {
        uint slot = atomicAdd(_IndirectDispatchArgsRW.w[0], 1u);
        _TileBufferRW.t[slot] = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    }
}
