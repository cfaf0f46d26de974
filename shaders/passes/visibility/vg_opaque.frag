#version 460
// Batches drawn without discarding.
#include "passes/visibility/vg_surface.glsl"
