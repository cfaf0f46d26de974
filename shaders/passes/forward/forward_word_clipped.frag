#version 460
// Batches of materials clipped against their cut-off.
#define QEL_FORWARD_CLIPPED
#include "passes/forward/forward_word_fragment.glsl"
