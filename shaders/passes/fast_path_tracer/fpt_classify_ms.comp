#version 460
#define QEL_FPT_MS
#include "passes/fast_path_tracer/fpt_classify.glsl"
