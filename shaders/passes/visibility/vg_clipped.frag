#version 460
// Batches of materials clipped against their cut-off.
#define QEL_VG_CLIPPED
#include "passes/visibility/vg_surface.glsl"
