#version 460
#include "common.glsl"
#include "passes/splatting/splat_common.glsl"
// One thread per splat: its distance along the view axis as the sort key and
// its index as the payload. A splat behind the near plane, too faint to show
// or whose whole ellipse misses the view gets the largest key, so that the
// visible splats, which the draw arguments count, come first after the sort.
layout(local_size_x = 1024) in;

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) readonly buffer type__SplatDataBuffer { GpuSplat r[]; } _SplatDataBuffer;
layout(set = 0, binding = 3) readonly buffer type__ChunkDataBuffer { GpuSplatChunk r[]; } _ChunkDataBuffer;
layout(set = 0, binding = 4) writeonly buffer type__SplatDistanceBufferRW { uint v[]; } _SplatDistanceBufferRW;
layout(set = 0, binding = 5) writeonly buffer type__SplatIndexBufferRW { uint v[]; } _SplatIndexBufferRW;
layout(set = 0, binding = 6) buffer type__IndirectBufferRW { uint v[]; } _IndirectBufferRW;
layout(push_constant) uniform Constants { uint count; } pc;

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= pc.count) return;
    GpuCamera c = _CameraBuffer.r[_GlobalCB.g.cameraIndex];
    GpuSplat s = _SplatDataBuffer.r[i];
    uint key = kCulledKey;
    if (splat_reaches_view(c, s, _ChunkDataBuffer.r[s.chunk])) {
        // Positive floats order as their bits do.
        key = floatBitsToUint(-to_view(c, s.position).z);
        atomicAdd(_IndirectBufferRW.v[1], 1u);
    }
    _SplatDistanceBufferRW.v[i] = key;
    _SplatIndexBufferRW.v[i] = i;
}
