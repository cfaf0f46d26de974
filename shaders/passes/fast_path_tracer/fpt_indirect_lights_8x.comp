#version 460
// Indirect lighting with punctual lights over 8-sample visibility targets.
#define QEL_FPT_MS
#define QEL_FPT_LIGHTS
#include "passes/fast_path_tracer/fpt_indirect.glsl"
