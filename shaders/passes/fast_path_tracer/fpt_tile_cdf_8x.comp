#version 460
// Tile distribution over 8-sample visibility targets.
#define QEL_FPT_MS
#include "passes/fast_path_tracer/fpt_tile_cdf.glsl"
