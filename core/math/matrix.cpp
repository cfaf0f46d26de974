/*
 * Implements products, transposes, determinants and inverses for the row-major float3x3 and
 * float4x4, using plain loops and expanded formulas. The 4x4 determinant and inverse both expand
 * cofactors; each cofactor comes from a 3x3 minor built by minor3 and evaluated by
 * float3x3_determinant. The 4x4 inverse divides the transposed cofactor matrix by the determinant.
 * Singular input returns the default zero matrix and reports no error.
 */
#include "core/math/matrix.h"

#include <cmath>

namespace qel {

// r(i, j) is row i of a dotted with column j of b. So a row vector times r applies a first and
// then b.
float4x4 float4x4_multiply(const float4x4& a, const float4x4& b) {
    float4x4 r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j] +
                        a.m[i][3] * b.m[3][j];
    return r;
}

float3x3 float3x3_multiply(const float3x3& a, const float3x3& b) {
    float3x3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
    return r;
}

// Component j is v dotted with column j of m, which is the row-vector convention the transform
// code builds matrices for.
float4 mul_float4_float4x4(float4 v, const float4x4& m) {
    return float4(v.x * m.m[0][0] + v.y * m.m[1][0] + v.z * m.m[2][0] + v.w * m.m[3][0],
                  v.x * m.m[0][1] + v.y * m.m[1][1] + v.z * m.m[2][1] + v.w * m.m[3][1],
                  v.x * m.m[0][2] + v.y * m.m[1][2] + v.z * m.m[2][2] + v.w * m.m[3][2],
                  v.x * m.m[0][3] + v.y * m.m[1][3] + v.z * m.m[2][3] + v.w * m.m[3][3]);
}

float3 mul_float3_float3x3(float3 v, const float3x3& m) {
    return float3(v.x * m.m[0][0] + v.y * m.m[1][0] + v.z * m.m[2][0],
                  v.x * m.m[0][1] + v.y * m.m[1][1] + v.z * m.m[2][1],
                  v.x * m.m[0][2] + v.y * m.m[1][2] + v.z * m.m[2][2]);
}

// Component i is row i of m dotted with v; this equals mul_float4_float4x4(v,
// float4x4_transpose(m)).
float4 mul_float4x4_float4(const float4x4& m, float4 v) {
    return float4(m.m[0][0] * v.x + m.m[0][1] * v.y + m.m[0][2] * v.z + m.m[0][3] * v.w,
                  m.m[1][0] * v.x + m.m[1][1] * v.y + m.m[1][2] * v.z + m.m[1][3] * v.w,
                  m.m[2][0] * v.x + m.m[2][1] * v.y + m.m[2][2] * v.z + m.m[2][3] * v.w,
                  m.m[3][0] * v.x + m.m[3][1] * v.y + m.m[3][2] * v.z + m.m[3][3] * v.w);
}

float3 mul_float3x3_float3(const float3x3& m, float3 v) {
    return float3(m.m[0][0] * v.x + m.m[0][1] * v.y + m.m[0][2] * v.z,
                  m.m[1][0] * v.x + m.m[1][1] * v.y + m.m[1][2] * v.z,
                  m.m[2][0] * v.x + m.m[2][1] * v.y + m.m[2][2] * v.z);
}

float4x4 float4x4_transpose(const float4x4& m) {
    float4x4 r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) r.m[i][j] = m.m[j][i];
    return r;
}

float3x3 float3x3_transpose(const float3x3& m) {
    float3x3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = m.m[j][i];
    return r;
}

// Cofactor expansion along row 0; the identity gives 1 * (1 * 1 - 0 * 0) = 1.
float float3x3_determinant(const float3x3& m) {
    return m.m[0][0] * (m.m[1][1] * m.m[2][2] - m.m[1][2] * m.m[2][1]) -
           m.m[0][1] * (m.m[1][0] * m.m[2][2] - m.m[1][2] * m.m[2][0]) +
           m.m[0][2] * (m.m[1][0] * m.m[2][1] - m.m[1][1] * m.m[2][0]);
}

namespace {

// Determinant of the 3x3 minor that leaves out row `r` and column `c`.
float minor3(const float4x4& m, int r, int c) {
    float3x3 s;
    // si and sj count only the rows and columns that are kept, so the 3x3 fills without gaps; r =
    // 1 maps rows 0, 2 and 3 to 0, 1 and 2.
    for (int i = 0, si = 0; i < 4; ++i) {
        if (i == r) continue;
        for (int j = 0, sj = 0; j < 4; ++j) {
            if (j == c) continue;
            s.m[si][sj++] = m.m[i][j];
        }
        ++si;
    }
    return float3x3_determinant(s);
}

float cofactor(const float4x4& m, int r, int c) {
    const float v = minor3(m, r, c);
    // Checkerboard sign (-1)^(r+c), so cofactor(m, 0, 1) negates its minor.
    return ((r + c) & 1) ? -v : v;
}

}  // namespace

float float4x4_determinant(const float4x4& m) {
    float d = 0.0f;
    // Laplace expansion along row 0, using four 3x3 minors.
    for (int c = 0; c < 4; ++c) d += m.m[0][c] * cofactor(m, 0, c);
    return d;
}

float4x4 float4x4_inverse(const float4x4& m) {
    float4x4 cof;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) cof.m[i][j] = cofactor(m, i, j);
    float det = 0.0f;
    // Reuses the row-0 cofactors already in cof rather than calling float4x4_determinant, which
    // would build them again.
    for (int c = 0; c < 4; ++c) det += m.m[0][c] * cof.m[0][c];
    float4x4 r;
    // Only an exact zero returns the zero matrix; any other determinant is divided through.
    if (det == 0.0f) return r;
    const float inv = 1.0f / det;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) r.m[i][j] = cof.m[j][i] * inv;  // adjugate is the transposed cofactors
    return r;
}

float3x3 float3x3_inverse(const float3x3& m) {
    const float det = float3x3_determinant(m);
    float3x3 r;
    // Near-singular matrices below this bound also return the zero matrix, whereas the 4x4 version
    // tests for exact zero.
    if (std::fabs(det) < 5.9604645e-8f) return r;
    const float inv = 1.0f / det;
    // Each entry is a transposed cofactor over the determinant, written out; r(0, 1) is cofactor
    // (1, 0) of m, which is m02 * m21 - m01 * m22.
    r.m[0][0] = (m.m[1][1] * m.m[2][2] - m.m[1][2] * m.m[2][1]) * inv;
    r.m[0][1] = (m.m[0][2] * m.m[2][1] - m.m[0][1] * m.m[2][2]) * inv;
    r.m[0][2] = (m.m[0][1] * m.m[1][2] - m.m[0][2] * m.m[1][1]) * inv;
    r.m[1][0] = (m.m[1][2] * m.m[2][0] - m.m[1][0] * m.m[2][2]) * inv;
    r.m[1][1] = (m.m[0][0] * m.m[2][2] - m.m[0][2] * m.m[2][0]) * inv;
    r.m[1][2] = (m.m[0][2] * m.m[1][0] - m.m[0][0] * m.m[1][2]) * inv;
    r.m[2][0] = (m.m[1][0] * m.m[2][1] - m.m[1][1] * m.m[2][0]) * inv;
    r.m[2][1] = (m.m[0][1] * m.m[2][0] - m.m[0][0] * m.m[2][1]) * inv;
    r.m[2][2] = (m.m[0][0] * m.m[1][1] - m.m[0][1] * m.m[1][0]) * inv;
    return r;
}

}  // namespace qel
