#version 460
// Tile distribution over 1-sample visibility targets.
#include "passes/fast_path_tracer/fpt_tile_cdf.glsl"
