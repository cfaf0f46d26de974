#version 460
// Multisampled views: shades and resolves in one.
#define QEL_FORWARD_MULTISAMPLED
#include "passes/forward/forward_shade.glsl"
