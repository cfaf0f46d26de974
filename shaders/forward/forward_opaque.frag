#version 460
// Batches drawn without discarding.
#include "forward/forward_shading.glsl"
