// What the visibility programs read, bound by name by the visibility pass;
// the vertex and fragment programs share the one layout. No lights, no
// environment and no acceleration structure: the targets hold the surface
// and the path tracer lights it.
#ifndef QEL_VG_BINDINGS_GLSL
#define QEL_VG_BINDINGS_GLSL
#extension GL_EXT_nonuniform_qualifier : require
#include "common.glsl"
#include "scene/scene_bindings.glsl"

layout(set = 0, binding = 7) readonly buffer type__BatchIndirectionBuffer { uint i[]; } _BatchIndirectionBuffer;
layout(set = 1, binding = 0) uniform texture2D _BindlessTextures2D[512];
layout(set = 1, binding = 2) uniform sampler _BindlessSamplers[512];

#endif
