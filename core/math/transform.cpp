/*
 * Builds and takes apart row-vector transform matrices. float4x4_from_trs and float4x4_rotation
 * place the rows of quaternion_to_float3x3, scaled in the first case, above a translation row, and
 * float4x4_decompose recovers translation, scale and a quaternion from such a matrix. The file
 * also makes perspective projections, a look-at view matrix, axis rotations and an orthonormal
 * basis, and maps screen uv back through an inverse projection. kEpsilon is the shared bound below
 * which lengths and determinants count as zero.
 */
#include "core/math/transform.h"

#include <algorithm>
#include <cmath>

#include "core/math/matrix.h"
#include "core/math/quaternion.h"
#include "core/math/scalar.h"
#include "core/math/vector_math.h"

namespace qel {

namespace {
constexpr float kEpsilon = 1.1920929e-7f;  // 2^-23
}

float4x4 float4x4_from_trs(float3 t, quaternion q, float3 s) {
    const float3x3 r = quaternion_to_float3x3(q);
    // Scaling row i scales axis i before the rotation; s = (2, 1, 1) sends the x axis to twice row
    // 0 of R.
    return float4x4(float4(r.row(0) * s.x, 0.0f), float4(r.row(1) * s.y, 0.0f),
                    float4(r.row(2) * s.z, 0.0f), float4(t, 1.0f));
}

float4x4 float4x4_rotation(quaternion q) {
    const float3x3 r = quaternion_to_float3x3(q);
    return float4x4(float4(r.row(0), 0.0f), float4(r.row(1), 0.0f), float4(r.row(2), 0.0f),
                    float4(0.0f, 0.0f, 0.0f, 1.0f));
}

bool float4x4_decompose(const float4x4& m, float3& translation, quaternion& rotation, float3& scale) {
    rotation = quaternion();
    // Only matrices whose last column is (0, 0, 0, 1) are accepted as affine in this convention.
    if (m.m[0][3] != 0.0f || m.m[1][3] != 0.0f || m.m[2][3] != 0.0f || m.m[3][3] != 1.0f) {
        translation = float3();
        scale = float3(1.0f);
        return false;
    }
    translation = float3(m.m[3][0], m.m[3][1], m.m[3][2]);
    float3 rows[3] = {float3(m.m[0][0], m.m[0][1], m.m[0][2]), float3(m.m[1][0], m.m[1][1], m.m[1][2]),
                      float3(m.m[2][0], m.m[2][1], m.m[2][2])};
    // The row lengths are the scales, since each row is a scaled, rotated axis.
    float s[3] = {length_float3(rows[0]), length_float3(rows[1]), length_float3(rows[2])};
    scale = float3(s[0], s[1], s[2]);
    // A near-zero scale leaves no axis to normalise. The scale found so far is still reported,
    // with an identity rotation.
    if (s[0] < kEpsilon || s[1] < kEpsilon || s[2] < kEpsilon) return false;
    for (int i = 0; i < 3; ++i) rows[i] = rows[i] / s[i];

    const float det = float3x3_determinant(float3x3(rows[0], rows[1], rows[2]));
    // A near-singular rotation part cannot yield a rotation.
    if (std::fabs(det) < kEpsilon) return false;
    if (det < 0.0f) {
        // A mirror: put the flip on the axis of largest absolute scale.
        int k = 2;
        if (std::fabs(s[0]) >= std::fabs(s[1]) && std::fabs(s[0]) >= std::fabs(s[2]))
            k = 0;
        else if (std::fabs(s[1]) >= std::fabs(s[2]))
            k = 1;
        s[k] = -s[k];
        rows[k] = -rows[k];
        scale = float3(s[0], s[1], s[2]);
    }

    // Runs only when some pairwise dot product exceeds kEpsilon. Gram-Schmidt then keeps row 0 and
    // makes rows 1 and 2 orthogonal to it and to each other; if a row collapses to zero length,
    // decomposition fails.
    if (dot_float3(rows[0], rows[1]) > kEpsilon || dot_float3(rows[0], rows[2]) > kEpsilon ||
        dot_float3(rows[1], rows[2]) > kEpsilon) {
        float3 r1 = rows[1] - rows[0] * dot_float3(rows[1], rows[0]);
        float len = length_float3(r1);
        if (len < kEpsilon) return false;
        rows[1] = r1 / len;
        float3 r2 = rows[2] - rows[0] * dot_float3(rows[2], rows[0]) - rows[1] * dot_float3(rows[2], rows[1]);
        len = length_float3(r2);
        if (len < kEpsilon) return false;
        rows[2] = r2 / len;
    }

    const float m00 = rows[0].x, m01 = rows[0].y, m02 = rows[0].z;
    const float m10 = rows[1].x, m11 = rows[1].y, m12 = rows[1].z;
    const float m20 = rows[2].x, m21 = rows[2].y, m22 = rows[2].z;
    quaternion q;
    // Each branch builds q scaled by a positive factor (4w, 4x, 4y or 4z) and picks the largest
    // diagonal term so that the factor is not small. A 90 degree turn about z has trace 1 and
    // gives (0, 0, 2, 2), normalised to (0, 0, 0.7071, 0.7071).
    const float trace = m00 + m11 + m22;
    if (trace > 0.0f) {
        q = quaternion(m12 - m21, m20 - m02, m01 - m10, 1.0f + trace);
    } else if (m00 > m11 && m00 > m22) {
        q = quaternion(1.0f + m00 - m11 - m22, m10 + m01, m20 + m02, m12 - m21);
    } else if (m11 > m22) {
        q = quaternion(m10 + m01, 1.0f + m11 - m00 - m22, m21 + m12, m20 - m02);
    } else {
        q = quaternion(m20 + m02, m21 + m12, 1.0f + m22 - m00 - m11, m01 - m10);
    }
    rotation = quaternion_normalize(q);
    return true;
}

void transform_combine(float3 child_position, quaternion child_rotation, float3 child_scale,
                       float3 parent_position, quaternion parent_rotation, float3 parent_scale,
                       float3& out_position, quaternion& out_rotation, float3& out_scale) {
    // The child position is scaled, then rotated, then translated by the parent. A parent at (1,
    // 0, 0) with scale 2 and no rotation puts a child at (1, 0, 0) at (3, 0, 0).
    out_position = parent_position + quaternion_rotate(parent_scale * child_position, parent_rotation);
    out_rotation = quaternion_mul(parent_rotation, child_rotation);
    // Scales multiply per component, regardless of the rotations.
    out_scale = child_scale * parent_scale;
}

namespace {

// The depth terms come in double and are rounded once: float quotients would
// each round on their own.
float4x4 projection_of(float fov_y, float aspect, double m22, double m32) {
    // m[2][3] = -1 makes w equal to -z of the view-space point, which gives the perspective
    // divide.
    const float f = 1.0f / tanf(fov_y * 0.5f);
    float4x4 p;
    p.m[0][0] = f / aspect;
    p.m[1][1] = f;
    p.m[2][2] = float(m22);
    p.m[2][3] = -1.0f;
    p.m[3][2] = float(m32);
    return p;
}

}  // namespace

float4x4 perspective_projection(float fov_y, float near_plane, float far_plane, float aspect) {
    const double n = near_plane, f = far_plane;
    // With z = -near, z * m22 + m32 is 0. With z = -far it equals far, so dividing by w = far
    // gives depth 1.
    return projection_of(fov_y, aspect, f / (n - f), n * f / (n - f));
}

float4x4 reversed_perspective_projection(float fov_y, float near_plane, float far_plane, float aspect) {
    const double n = near_plane, f = far_plane;
    // Here z = -near gives near, which is depth 1 after the divide, and z = -far gives 0.
    return projection_of(fov_y, aspect, n / (f - n), n * f / (f - n));
}

float4x4 look_at(float3 eye, float3 target, float3 up) {
    // The columns r, u and f form the view basis, and row 3 subtracts the eye. A point p therefore
    // maps to the dot products of p - eye with r, u and f, so the target lands on +z at its
    // distance from the eye.
    const float3 f = normalize_float3(target - eye);
    const float3 r = normalize_float3(cross_float3(up, f));
    const float3 u = cross_float3(f, r);
    return float4x4(r.x, u.x, f.x, 0.0f, r.y, u.y, f.y, 0.0f, r.z, u.z, f.z, 0.0f,
                    -dot_float3(r, eye), -dot_float3(u, eye), -dot_float3(f, eye), 1.0f);
}

float4x4 float4x4_rotation_x(float angle) {
    const float c = cosf(angle), s = sinf(angle);
    // Under p x M, the y axis goes to (0, c, -s), the same turn as quaternion_rotation_x(-angle);
    // the y and z versions use the same layout.
    return float4x4(1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1);
}

float4x4 float4x4_rotation_y(float angle) {
    const float c = cosf(angle), s = sinf(angle);
    return float4x4(c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1);
}

float4x4 float4x4_rotation_z(float angle) {
    const float c = cosf(angle), s = sinf(angle);
    return float4x4(c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
}

float3x3 orthonormal_basis(float3 n) {
    // Branch-free apart from the sign: stable for every n, including n.z = -1.
    const float s = sign_of(n.z, true);
    // For a unit n, s + n.z has magnitude at least 1 because n.z has the sign s, so c stays
    // bounded. n = (0, 0, -1) gives s = -1, c = -0.5 and rows (-1, 0, 0), (0, 1, 0), (0, 0, -1).
    const float c = 1.0f / (s + n.z);
    return float3x3(s * n.x * n.x * c - 1.0f, c * n.y * n.x, n.x,
                    c * n.y * n.x * s, c * n.y * n.y - s, n.y,
                    s * n.x, n.y, n.z);
}

float4 ndc_from_uv(float2 uv, float depth) {
    // uv (0, 0) becomes (-1, 1) and (1, 1) becomes (1, -1); y is flipped so that NDC y points up.
    return float4(2.0f * uv.x - 1.0f, -(2.0f * uv.y - 1.0f), depth, 1.0f);
}

float3 unproject_point(float2 uv, float depth, const float4x4& m) {
    const float4 p = mul_float4_float4x4(ndc_from_uv(uv, depth), m);
    // Divides by w to leave homogeneous space.
    return float3(p.x / p.w, p.y / p.w, p.z / p.w);
}

float3 unproject_direction(float2 uv, const float4x4& m) {
    const float3 p = unproject_point(uv, 0.5f, m);
    // Treats the point at depth 0.5 as a vector from the origin of m's output space. The kEpsilon
    // floor avoids dividing by zero when the point lands on that origin.
    return p / std::max(length_float3(p), kEpsilon);
}

}  // namespace qel
