#version 460
#include "passes/fast_path_tracer/fpt_classify.glsl"
