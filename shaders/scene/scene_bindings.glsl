// The per-view constants, the cameras and the scene's geometry and materials
// at bindings 0-6 of set 0, as the forward, visibility and path-tracing
// programs read them (bound by name by their passes), and the view's camera.
#ifndef QEL_SCENE_BINDINGS_GLSL
#define QEL_SCENE_BINDINGS_GLSL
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

GpuCamera view_camera() { return _CameraBuffer.r[_GlobalCB.g.cameraIndex]; }

#endif
