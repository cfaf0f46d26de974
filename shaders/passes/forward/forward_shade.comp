#version 460
// Single-sampled views.
#include "passes/forward/forward_shade.glsl"
