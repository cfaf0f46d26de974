// What the forward programs read, bound by name by the forward pass; the
// vertex and fragment programs share the one layout.
#ifndef QEL_FORWARD_BINDINGS_GLSL
#define QEL_FORWARD_BINDINGS_GLSL
#extension GL_EXT_ray_query : require
#include "scene/scene_bindings.glsl"
#include "shared/gpu_env_map.h"
#include "shared/gpu_light.h"

layout(set = 0, binding = 7) readonly buffer type__LightBuffer { GpuLight r[]; } _LightBuffer;
layout(set = 0, binding = 8) readonly buffer type__EnvMapDataBuffer { GpuEnvMap r[]; } _EnvMapDataBuffer;
layout(set = 0, binding = 9) uniform accelerationStructureEXT _RTAS;
layout(set = 0, binding = 10) uniform texture2D _FGDTexture;
layout(set = 0, binding = 11) uniform sampler _FGDSampler;
layout(set = 0, binding = 12) readonly buffer type__BatchIndirectionBuffer { uint i[]; } _BatchIndirectionBuffer;
layout(set = 1, binding = 1) uniform textureCube _BindlessTexturesCube[];

#endif
