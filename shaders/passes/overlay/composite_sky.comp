#version 460
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_EXT_nonuniform_qualifier : require
#include "common.glsl"
#include "view.glsl"
#include "shared/gpu_env_map.h"
#define SKY
#include "passes/overlay/composite.glsl"
