#version 460
#include "common.glsl"
#include "shared/gpu_camera.h"
#include "shared/gpu_entity.h"
#include "shared/gpu_env_map.h"
#include "shared/gpu_geometry.h"
#include "shared/gpu_instance.h"
#include "shared/gpu_light.h"
#include "shared/gpu_material.h"
// Reads two records of every shared kind by field name and writes each field
// back as words, in declaration order: the output equals the input bytes only
// when GLSL places every field where C++ does.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 1) readonly buffer type__EntityBuffer { GpuEntity r[]; } _EntityBuffer;
layout(set = 0, binding = 2) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 3) readonly buffer type__MaterialBuffer { GpuMaterial r[]; } _MaterialBuffer;
layout(set = 0, binding = 4) readonly buffer type__LightBuffer { GpuLight r[]; } _LightBuffer;
layout(set = 0, binding = 5) readonly buffer type__EnvMapDataBuffer { GpuEnvMap r[]; } _EnvMapDataBuffer;
layout(set = 0, binding = 6) readonly buffer type__VertexBuffer { GpuVertex r[]; } _VertexBuffer;
layout(set = 0, binding = 7) buffer type__EchoBufferRW { uint w[]; } _EchoBufferRW;

uint gCursor = 0;
void put(uint v) { _EchoBufferRW.w[gCursor++] = v; }
void putf(float v) { put(floatBitsToUint(v)); }
void put2(vec2 v) { putf(v.x); putf(v.y); }
void put3(vec3 v) { putf(v.x); putf(v.y); putf(v.z); }
void put4(vec4 v) { putf(v.x); putf(v.y); putf(v.z); putf(v.w); }
void putm(mat4 m) { for (int i = 0; i < 4; ++i) put4(m[i]); }
void putp(float a[3]) { put3(QEL_UNPACK_VEC3(a)); }

void main() {
    for (uint i = 0; i < 2; ++i) {
        GpuCamera c = _CameraBuffer.r[i];
        putm(c.viewRotation); putm(c.projection); putm(c.viewProjection); putm(c.inverseViewProjection);
        putf(c.invWidth); putf(c.invHeight); put(c.nearFar); put(c.widthHeight); put3(c.position);
        put(c.rotationXY); put(c.rotationZW); put(c.sppFrameIndex); put(c.fovYPixelSpread); put(c.flags);
        put4(c.depthParams); put(c.modes); put(c.lutSlot); put(c.samplerSlot); put(c.lateralRB);
        put(c.sensorHeightVignette); put(c.vignetteTintRG); put(c.vignetteTintBK1); put(c.distortionLutSlot);
        put(c.vignetteK2BaseIso); put(c.minMaxIso); put(c.isoNoise); put(c.apertureShutter);
        put(c.exposureSensorRows); for (int k = 0; k < 3; ++k) put(c.reserved[k]);
    }
    for (uint i = 0; i < 2; ++i) {
        GpuEntity e = _EntityBuffer.r[i];
        putm(e.world); putm(e.worldInverse); put3(e.scale); put(e.dynamic); put(e.mesh[0]); put(e.mesh[1]);
        put(e.activeTriangles); put(e.reserved); put(e.meshletCount); put(e.firstInstance);
        put(e.vertexBlockCount); put(e.firstVertexBlock);
    }
    for (uint i = 0; i < 2; ++i) {
        GpuInstance n = _InstanceBuffer.r[i];
        put(n.entityIndex); put(n.meshletIndex); put(n.materialIndex); put(n.flags); put(n.reserved);
    }
    for (uint i = 0; i < 2; ++i) {
        GpuMaterial m = _MaterialBuffer.r[i];
        put(m.flags); put(m.albedo); putp(m.emission); put(m.surface); put(m.reserved0); put(m.albedoTexture);
        put(m.armTexture); put(m.normalTexture); put(m.emissionTexture); put(m.samplerSlot); put2(m.uvScale);
        put(m.reserved1); put(m.reserved2);
    }
    for (uint i = 0; i < 2; ++i) {
        GpuLight l = _LightBuffer.r[i];
        put(l.flags); putp(l.radiance); putp(l.direction); putp(l.position); putf(l.range); putf(l.innerAngle);
        putf(l.outerAngle); for (int k = 0; k < 3; ++k) put(l.reserved[k]);
    }
    for (uint i = 0; i < 2; ++i) {
        GpuEnvMap m = _EnvMapDataBuffer.r[i];
        put(m.multiplierRotation); put(m.tintParallax); put(m.radianceTexture); put(m.prefilteredTexture);
        put(m.cdfSlot); put(m.samplerSlot); put(m.boxExtentXY); put(m.boxExtentZCaptureX); put(m.boxCaptureYZ);
        put(m.boxWorldXY); put(m.boxWorldZCdfMip); for (int k = 0; k < 14; ++k) put(m.sh[k]);
    }
    for (uint i = 0; i < 2; ++i) {
        GpuVertex v = _VertexBuffer.r[i];
        put3(v.position); putp(v.normal); put2(v.uv); putp(v.tangent); put(v.color);
    }
}
