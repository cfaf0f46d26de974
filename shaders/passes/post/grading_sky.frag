#version 460
#define QEL_GRADING_SKY
#include "passes/post/grading_program.glsl"
