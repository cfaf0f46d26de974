// The sixteen real spherical-harmonics basis functions of degrees 0 to 3, in
// the order splats and light-field voxels store their coefficients.
#ifndef QEL_SH_DEGREE3_GLSL
#define QEL_SH_DEGREE3_GLSL

#include "sh_basis.glsl"

void sh_basis16(vec3 d, out float b[16]) {
    float b9[9];
    sh_basis(d, b9);
    for (int i = 0; i < 9; ++i) b[i] = b9[i];
    float x = d.x, y = d.y, z = d.z;
    b[9] = -0.59004360 * y * (3.0 * x * x - y * y);
    b[10] = 2.8906114 * x * y * z;
    b[11] = -0.45704579 * y * (4.0 * z * z - x * x - y * y);
    b[12] = 0.37317634 * z * (2.0 * z * z - 3.0 * x * x - 3.0 * y * y);
    b[13] = -0.45704579 * x * (4.0 * z * z - x * x - y * y);
    b[14] = 1.4453057 * z * (x * x - y * y);
    b[15] = -0.59004360 * x * (x * x - 3.0 * y * y);
}

// Coefficient i of 16 stored as three halves each, two halves to a word,
// the first in the low bits.
vec3 sh_half_triplet(uint w0, uint w1, uint i) {
    // (w0, w1): the two words that hold halves 3i .. 3i + 2.
    vec2 a = unpackHalf2x16(w0), b = unpackHalf2x16(w1);
    return (i & 1u) == 0u ? vec3(a.x, a.y, b.x) : vec3(a.y, b.x, b.y);
}

#endif
