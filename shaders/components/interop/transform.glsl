// Poses the caller writes into the shared buffers become the engine's
// matrices: a mat4 holds the row-vector matrix's 16 floats, which GLSL reads
// as the transposed (column-vector) matrix.
#ifndef QEL_INTEROP_TRANSFORM_GLSL
#define QEL_INTEROP_TRANSFORM_GLSL

// Rotation of column vectors by q (x, y, z, w), normalised first.
mat3 rotation_from_quaternion(vec4 q) {
    float len = length(q);
    q = len > 0.0 ? q / len : vec4(0.0, 0.0, 0.0, 1.0);
    float x = q.x, y = q.y, z = q.z, w = q.w;
    return mat3(vec3(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y)),
                vec3(2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x)),
                vec3(2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y)));
}

mat4 transform_from_trs(vec3 t, vec4 q, vec3 s) {
    mat3 r = rotation_from_quaternion(q);
    return mat4(vec4(r[0] * s.x, 0.0), vec4(r[1] * s.y, 0.0), vec4(r[2] * s.z, 0.0), vec4(t, 1.0));
}

// Zero when singular, as the CPU side writes it.
mat4 inverse_or_zero(mat4 m) {
    float d = determinant(m);
    return abs(d) > 1e-30 ? inverse(m) : mat4(0.0);
}

#endif
