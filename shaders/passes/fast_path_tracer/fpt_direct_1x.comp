#version 460
// Direct lighting over 1-sample visibility targets.
#include "passes/fast_path_tracer/fpt_direct.glsl"
