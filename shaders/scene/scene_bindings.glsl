// The scene's records as every program that draws or traces the GPU scene
// binds them by name: the per-view constants, the cameras, the geometry, the
// meshlet instances, the entities and materials, and the bindless 2D textures
// and samplers. Set 1 binding 1 is left to the programs that also read the
// bindless cube maps.
#ifndef QEL_SCENE_BINDINGS_GLSL
#define QEL_SCENE_BINDINGS_GLSL
#extension GL_EXT_nonuniform_qualifier : require
#include "common.glsl"
#include "shared/global_constants.h"
#include "shared/gpu_camera.h"
#include "shared/gpu_entity.h"
#include "shared/gpu_geometry.h"
#include "shared/gpu_instance.h"
#include "shared/gpu_material.h"

layout(set = 0, binding = 0) uniform type__GlobalCB { GlobalConstants g; } _GlobalCB;
layout(set = 0, binding = 1) readonly buffer type__CameraBuffer { GpuCamera r[]; } _CameraBuffer;
layout(set = 0, binding = 2) readonly buffer type__VertexBuffer { GpuVertex v[]; } _VertexBuffer;
layout(set = 0, binding = 3) readonly buffer type__MeshletBuffer { uint w[]; } _MeshletBuffer;
layout(set = 0, binding = 4) readonly buffer type__InstanceBuffer { GpuInstance r[]; } _InstanceBuffer;
layout(set = 0, binding = 5) readonly buffer type__EntityBuffer { GpuEntity r[]; } _EntityBuffer;
layout(set = 0, binding = 6) readonly buffer type__MaterialBuffer { GpuMaterial r[]; } _MaterialBuffer;
layout(set = 1, binding = 0) uniform texture2D _BindlessTextures2D[];
layout(set = 1, binding = 2) uniform sampler _BindlessSamplers[];

GpuCamera view_camera() { return _CameraBuffer.r[_GlobalCB.g.cameraIndex]; }

#endif
