// What the forward programs read, bound by name by the forward pass; the
// vertex and fragment programs share the one layout.
#ifndef QEL_FORWARD_BINDINGS_GLSL
#define QEL_FORWARD_BINDINGS_GLSL
#extension GL_EXT_ray_query : require
#extension GL_EXT_nonuniform_qualifier : require
#include "common.glsl"
#include "shared/global_constants.h"
#include "shared/gpu_camera.h"
#include "shared/gpu_entity.h"
#include "shared/gpu_env_map.h"
#include "shared/gpu_geometry.h"
#include "shared/gpu_instance.h"
#include "shared/gpu_light.h"
#include "shared/gpu_material.h"

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) readonly buffer type__VertexBuffer { GpuVertex v[]; } _VertexBuffer;
layout(set = 0, binding = 3) readonly buffer type__MeshletBuffer { uint w[]; } _MeshletBuffer;
layout(set = 0, binding = 4) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 5) readonly buffer type__EntityBuffer { GpuEntity r[]; } _EntityBuffer;
layout(set = 0, binding = 6) readonly buffer type__MaterialBuffer { GpuMaterial r[]; } _MaterialBuffer;
layout(set = 0, binding = 7) readonly buffer type__LightBuffer { GpuLight r[]; } _LightBuffer;
layout(set = 0, binding = 8) readonly buffer type__EnvMapDataBuffer { GpuEnvMap r[]; } _EnvMapDataBuffer;
layout(set = 0, binding = 9) uniform accelerationStructureEXT _RTAS;
layout(set = 0, binding = 10) uniform texture2D _FGDTexture;
layout(set = 0, binding = 11) uniform sampler _FGDSampler;
layout(set = 0, binding = 12) readonly buffer type__BatchIndirectionBuffer { uint i[]; } _BatchIndirectionBuffer;
layout(set = 1, binding = 0) uniform texture2D _BindlessTextures2D[];
layout(set = 1, binding = 1) uniform textureCube _BindlessTexturesCube[];
layout(set = 1, binding = 2) uniform sampler _BindlessSamplers[];

GpuCamera view_camera() { return _CameraBuffer.r[_GlobalCB.g.cameraIndex]; }

#endif
