#version 460
#include "passes/post/grading_program.glsl"
