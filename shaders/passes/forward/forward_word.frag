#version 460
// Batches drawn without discarding, over the view's copy of the words.
#define QEL_FORWARD_OWN_VERTICES
#include "passes/forward/forward_visibility_fragment.glsl"
