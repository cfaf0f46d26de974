// What the visibility programs read, bound by name by the visibility pass;
// the vertex and fragment programs share the one layout. No lights, no
// environment and no acceleration structure: the targets hold the surface
// and the path tracer lights it.
#ifndef QEL_VG_BINDINGS_GLSL
#define QEL_VG_BINDINGS_GLSL
#include "scene/scene_bindings.glsl"

layout(set = 0, binding = 7) readonly buffer type__BatchIndirectionBuffer { uint i[]; } _BatchIndirectionBuffer;

#endif
