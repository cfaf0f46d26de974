#version 460
// Indirect lighting without punctual lights over 1-sample visibility targets.
#include "passes/fast_path_tracer/fpt_indirect.glsl"
