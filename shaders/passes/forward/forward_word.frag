#version 460
// Batches drawn without discarding.
#include "passes/forward/forward_word_fragment.glsl"
