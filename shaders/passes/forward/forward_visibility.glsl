// The Forward mode's visibility word: the visibility pass's encoding (meshlet
// instance << 6 | triangle, shared/gbuffer.h) in the low 31 bits and the
// back-facing flag in bit 31, so the shading program needs no derivatives to
// turn back faces. kVBufferEmpty where no geometry is; instance indices stay
// below 2^25 - 1, which keeps a word off the empty one.
#ifndef QEL_FORWARD_VISIBILITY_GLSL
#define QEL_FORWARD_VISIBILITY_GLSL
#include "gbuffer.glsl"

const uint kForwardBackFacing = 0x80000000u;

uint forward_visibility_encode(uint instanceIndex, uint triangle, bool frontFacing) {
    return vbuffer_encode(instanceIndex, triangle) | (frontFacing ? 0u : kForwardBackFacing);
}
uint forward_visibility_instance(uint word) { return vbuffer_instance(word & ~kForwardBackFacing); }
uint forward_visibility_triangle(uint word) { return vbuffer_triangle(word); }
bool forward_visibility_front(uint word) { return (word & kForwardBackFacing) == 0u; }

#endif
