#version 460
#include "common.glsl"
#include "shared/gpu_deformation.h"
#include "shared/gpu_light_field.h"
// Like record_echo.comp for the splat, chunk, connectivity and face records
// (storage blocks) and the light field's constant block.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) readonly buffer type__SplatDataBuffer { GpuSplat r[]; } _SplatDataBuffer;
layout(set = 0, binding = 1) readonly buffer type__ChunkDataBuffer { GpuSplatChunk r[]; } _ChunkDataBuffer;
layout(set = 0, binding = 2) readonly buffer type__ConnectivityBuffer { GpuConnectivity r[]; } _ConnectivityBuffer;
layout(set = 0, binding = 3) readonly buffer type__DeformationBuffer { GpuFaceFrame r[]; } _DeformationBuffer;
layout(set = 0, binding = 4) uniform type__VoxelLightFieldPropertiesCB { GpuVoxelLightFieldProperties p; }
    _VoxelLightFieldPropertiesCB;
layout(set = 0, binding = 5) buffer type__EchoBufferRW { uint w[]; } _EchoBufferRW;

uint gCursor = 0;
void put(uint v) { _EchoBufferRW.w[gCursor++] = v; }
void putf(float v) { put(floatBitsToUint(v)); }
void put3(vec3 v) { putf(v.x); putf(v.y); putf(v.z); }
void put4(vec4 v) { putf(v.x); putf(v.y); putf(v.z); putf(v.w); }
void putm(mat4 m) { for (int i = 0; i < 4; ++i) put4(m[i]); }

void main() {
    for (uint i = 0; i < 2; ++i) {
        GpuSplat s = _SplatDataBuffer.r[i];
        put3(s.position); for (int k = 0; k < 4; ++k) putf(s.rotation[k]); for (int k = 0; k < 3; ++k) putf(s.scale[k]);
        for (int k = 0; k < 24; ++k) put(s.sh[k]); putf(s.opacity); put(s.chunk);
    }
    for (uint i = 0; i < 2; ++i) {
        GpuSplatChunk c = _ChunkDataBuffer.r[i];
        for (int k = 0; k < 9; ++k) putf(c.scaleRotation[k]); for (int k = 0; k < 9; ++k) putf(c.rotation[k]);
        for (int k = 0; k < 3; ++k) putf(c.scale[k]);
    }
    for (uint i = 0; i < 2; ++i) {
        put(_ConnectivityBuffer.r[i].first);
        put(_ConnectivityBuffer.r[i].count);
        for (int k = 0; k < 6; ++k) put(_ConnectivityBuffer.r[i].reserved[k]);
    }
    for (uint i = 0; i < 2; ++i) {
        GpuFaceFrame f = _DeformationBuffer.r[i];
        put3(f.normal); putf(f.reserved0); put3(f.tangent); putf(f.reserved1);
    }
    GpuVoxelLightFieldProperties p = _VoxelLightFieldPropertiesCB.p;
    putm(p.worldToField); putm(p.fieldToWorld); put(p.rootNode); put(p.maxDepth); putf(p.valueScale);
    putf(p.valueOffset); putf(p.rootSize); put(p.gridParameter); put(p.reserved0); put(p.reserved1); put3(p.tint);
    put(p.reserved2);
}
