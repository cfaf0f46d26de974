#version 460
// Direct lighting over 2-sample visibility targets.
#define QEL_FPT_MS
#include "passes/fast_path_tracer/fpt_direct.glsl"
