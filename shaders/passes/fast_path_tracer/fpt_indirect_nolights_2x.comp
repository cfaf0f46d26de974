#version 460
// Indirect lighting without punctual lights over 2-sample visibility targets.
#define QEL_FPT_MS
#include "passes/fast_path_tracer/fpt_indirect.glsl"
