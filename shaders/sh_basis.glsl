// The engine's nine real spherical-harmonics basis functions (bands 0-2), in
// the order the environment map's coefficients are stored.
#ifndef QEL_SH_BASIS_GLSL
#define QEL_SH_BASIS_GLSL

void sh_basis(vec3 d, out float b[9]) {
    b[0] = 0.28209481;
    b[1] = -0.48860252 * d.y;
    b[2] = 0.48860252 * d.z;
    b[3] = -0.48860252 * d.x;
    b[4] = 1.0925485 * d.x * d.y;
    b[5] = -1.0925485 * d.y * d.z;
    b[6] = 0.31539157 * (2.0 * d.z * d.z - d.x * d.x - d.y * d.y);
    b[7] = -1.0925485 * d.x * d.z;
    b[8] = 0.54627424 * (d.x * d.x - d.y * d.y);
}

#endif
