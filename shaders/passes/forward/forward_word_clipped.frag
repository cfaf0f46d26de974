#version 460
// Batches of materials clipped against their cut-off, over the view's copy of the words.
#define QEL_FORWARD_CLIPPED
#define QEL_FORWARD_OWN_VERTICES
#include "passes/forward/forward_visibility_fragment.glsl"
