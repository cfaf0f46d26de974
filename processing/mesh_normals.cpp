/*
 * Fills missing vertex normals, rebuilds tangents and places triangles into sub-mesh ranges.
 * compute_vertex_normals sums, per vertex, unit face normals weighted by corner angles in scratch
 * taken from the thread's linear allocator (or the heap), released when its scope ends, and writes
 * averages only into vertices whose normal is zero. compute_mesh_tangents zeroes every tangent,
 * sums tangents derived from texture coordinates, and fills vertices left without one from their
 * normal. group_triangles_by_submesh scatters source triangles to each sub-mesh's range with one
 * counter per sub-mesh. Each function skips triangles whose indices reach past the vertex list.
 */
#include "processing/mesh_normals.h"

#include <cmath>

#include "core/linear_allocator.h"
#include "processing/scratch.h"
#include "core/math/vector_math.h"
#include "core/memory_globals.h"
#include "processing/vertex_packing.h"

namespace qel {

namespace {
// Edge and cross-product lengths within this of zero mark a degenerate triangle, which adds
// nothing to any vertex.
constexpr float kDegenerateEpsilon = 1.1920929e-7f;  // 2^-23, absolute
constexpr float kRightAngle = 1.57079637f;  // acosf(0), the float nearest pi / 2

float3 normalized_or_zero(float3 v) {
    const float len = length_float3(v);
    // A zero or NaN length fails the test and yields the zero vector instead of a division by
    // zero.
    if (len > 0.0f) return v / len;
    return float3();
}

// The corner angle from the dot product of the unit edges leaving the corner.
inline float angle_of_cosine(float cosine) {
    // A NaN cosine also becomes 0 here through fmaxf, so it weighs as a right angle.
    const float c = fminf(fmaxf(cosine, 0.0f), 1.0f);
    // Corners of 90 degrees and more clamp to 0, whose arc cosine is a constant.
    return c == 0.0f ? kRightAngle : acosf(c);
}
}  // namespace

// For p = (0,0,0), a = (1,0,0), b = (1,1,0) the unit edges have a dot product of about 0.707,
// giving about 0.785 (45 degrees).
float corner_angle(float3 p, float3 a, float3 b) {
    return angle_of_cosine(dot_float3(normalized_or_zero(a - p), normalized_or_zero(b - p)));
}

bool compute_vertex_normals(MeshAsset& mesh) {
    LinearAllocator* linear = memory_globals::thread_linear_allocator();
    // The scope gives the scratch back on every return, the early one included.
    LinearAllocatorScope scope(linear, false);
    const uint32_t vertexCount = mesh.vertices.size();
    Vector<float> weights(thread_scratch_or_heap(linear));
    Vector<float3> sums(thread_scratch_or_heap(linear));
    // Failing here returns before any normal is written.
    if (!weights.resize(vertexCount) || !sums.resize(vertexCount)) return false;

    // Indices are checked against the vertex count before use.
    const MeshVertex* vertices = mesh.vertices.data();
    const uint32_t* indices = mesh.indices.data();
    float* weight = weights.data();
    float3* sum = sums.data();
    // Trailing indices that do not form a whole triangle are ignored: 7 indices give 2 triangles.
    const uint32_t triangles = mesh.indices.size() / 3;
    for (uint32_t t = 0; t < triangles; ++t) {
        const uint32_t i[3] = {indices[3 * t], indices[3 * t + 1], indices[3 * t + 2]};
        if (i[0] >= vertexCount || i[1] >= vertexCount || i[2] >= vertexCount) continue;
        const float3 p0 = vertices[i[0]].position;
        const float3 p1 = vertices[i[1]].position;
        const float3 p2 = vertices[i[2]].position;
        const float3 e1 = p1 - p0;
        const float l1 = length_float3(e1);
        if (nearly_equal(l1, 0.0f, kDegenerateEpsilon)) continue;
        const float3 e2 = p2 - p0;
        const float l2 = length_float3(e2);
        if (nearly_equal(l2, 0.0f, kDegenerateEpsilon)) continue;
        float3 n = cross_float3(e1, e2);
        const float ln = length_float3(n);
        if (nearly_equal(ln, 0.0f, kDegenerateEpsilon)) continue;
        // With a unit face normal each triangle weighs by its corner angle alone, not by its area.
        n = ln > 0.0f ? n / ln : float3();
        // corner_angle at each corner from three unit edges: a - b is exactly
        // -(b - a), and so are its unit vector and the dot products it enters
        // (up to the sign of a zero, which gives the same angle).
        const float3 u01 = l1 > 0.0f ? e1 / l1 : float3();
        const float3 u02 = l2 > 0.0f ? e2 / l2 : float3();
        const float3 u12 = normalized_or_zero(p2 - p1);
        const float angles[3] = {angle_of_cosine(dot_float3(u01, u02)), angle_of_cosine(-dot_float3(u12, u01)),
                                 angle_of_cosine(dot_float3(u02, u12))};
        for (uint32_t c = 0; c < 3; ++c) {
            // Sums and weights are shared by all triangles meeting at a vertex.
            sum[i[c]] = sum[i[c]] + n * angles[c];
            weight[i[c]] += angles[c];
        }
    }

    for (uint32_t j = 0; j < vertexCount; ++j) {
        // Vertices in no usable triangle keep their normal; the negated test also passes over a
        // NaN weight.
        if (!(weights[j] > 0.0f)) continue;
        MeshVertex& vertex = mesh.vertices[j];
        if (length_float3(vertex.normal) != 0.0f) continue;  // NaN keeps it as well
        // Dividing by the weight before normalising gives the angle-weighted mean: faces of angles
        // 0.5 and 1.0 give (0.5 n1 + n2) / 1.5.
        const float3 m = sums[j] / weights[j];
        vertex.normal = normalized_or_zero(m);
    }
    return true;
}

void compute_mesh_tangents(MeshAsset& mesh) {
    const uint32_t vertexCount = mesh.vertices.size();
    // Resetting first keeps earlier tangents out of the sums below.
    for (uint32_t j = 0; j < vertexCount; ++j) mesh.vertices[j].tangent = float3();

    MeshVertex* vertices = mesh.vertices.data();
    const uint32_t* indices = mesh.indices.data();
    const uint32_t triangles = mesh.indices.size() / 3;
    for (uint32_t t = 0; t < triangles; ++t) {
        const uint32_t i0 = indices[3 * t], i1 = indices[3 * t + 1], i2 = indices[3 * t + 2];
        if (i0 >= vertexCount || i1 >= vertexCount || i2 >= vertexCount) continue;
        MeshVertex& v0 = vertices[i0];
        MeshVertex& v1 = vertices[i1];
        MeshVertex& v2 = vertices[i2];
        const float3 e1 = v1.position - v0.position;
        const float3 e2 = v2.position - v0.position;
        const float du1 = v1.uv.x - v0.uv.x, dv1 = v1.uv.y - v0.uv.y;
        const float du2 = v2.uv.x - v0.uv.x, dv2 = v2.uv.y - v0.uv.y;
        // The determinant of the two texture-coordinate edges; zero when the corners' coordinates
        // are collinear or coincide, and such triangles add nothing. For uv (0,0), (1,0), (0,1) it
        // is 1 and the tangent is e1, the direction of growing u.
        const float det = du1 * dv2 - du2 * dv1;
        if (det == 0.0f) continue;
        const float3 tangent = (e1 * dv2 - e2 * dv1) / det;
        // Tangents are summed unnormalised and normalised once at the end.
        v0.tangent = v0.tangent + tangent;
        v1.tangent = v1.tangent + tangent;
        v2.tangent = v2.tangent + tangent;
    }

    for (uint32_t j = 0; j < vertexCount; ++j) {
        MeshVertex& vertex = mesh.vertices[j];
        float3 tangent = vertex.tangent;
        if (length_float3(tangent) == 0.0f) {
            // First column of the orthonormal basis of the normal.
            const float3 n = vertex.normal;
            // Taking s from the sign of n.z keeps s + n.z at least 1 in size, so the division
            // below never nears zero; n = (0,0,1) gives (-1, 0, 0).
            const float s = n.z >= 0.0f ? 1.0f : -1.0f;
            tangent = float3(s * n.x * n.x / (s + n.z) - 1.0f, s * n.x * n.y / (s + n.z), s * n.x);
        }
        vertex.tangent = normalized_or_zero(tangent);
    }
}

bool group_triangles_by_submesh(MeshAsset& mesh, const Vector<uint32_t>& sourceIndices,
                                const Vector<uint32_t>& triangleSubMesh) {
    LinearAllocator* linear = memory_globals::thread_linear_allocator();
    LinearAllocatorScope scope(linear, false);
    const uint32_t subMeshCount = mesh.subMeshes.size();
    Vector<uint32_t> counters(thread_scratch_or_heap(linear));
    const uint32_t triangles = sourceIndices.size() / 3;
    // Counters are sized before indices, so failing on them leaves mesh.indices as it was.
    if (!counters.resize(subMeshCount) || !mesh.indices.resize(triangles * 3)) return false;
    // Sub-mesh numbers and destinations are checked before use.
    uint32_t* destination = mesh.indices.data();
    const uint32_t* source = sourceIndices.data();
    const uint32_t* subMeshOf = triangleSubMesh.data();
    uint32_t* counter = counters.data();
    const SubMesh* subMeshes = mesh.subMeshes.data();
    // Triangles past the end of triangleSubMesh are not placed.
    for (uint32_t i = 0; i < triangles && i < triangleSubMesh.size(); ++i) {
        const uint32_t m = subMeshOf[i];
        if (m >= subMeshCount) continue;
        // The destination is the range start plus the triangles already placed there: the third
        // triangle of a sub-mesh starting at 4 goes to triangle 6, indices 18 to 20.
        const uint32_t d = subMeshes[m].firstTriangle + counter[m];
        // A destination past the index list is skipped rather than written.
        if (d >= triangles) continue;
        destination[3 * d] = source[3 * i];
        destination[3 * d + 1] = source[3 * i + 1];
        destination[3 * d + 2] = source[3 * i + 2];
        counter[m] += 1;
    }
    return true;
}

}  // namespace qel
