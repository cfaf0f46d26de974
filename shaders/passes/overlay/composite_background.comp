#version 460
#extension GL_EXT_samplerless_texture_functions : require
#define BACKGROUND
#include "passes/overlay/composite.glsl"
