/*
 * Checks corner angles, angle-weighted vertex normals, tangents, triangle grouping by sub-mesh,
 * Morton codes, normal grouping and normal smoothing, each against exact expected values. Each
 * test builds a small mesh through MeshHolder, calls one processing function and reads the
 * vertices and indices back. Smoothing tests use build_hinge, two faces that share positions but
 * not vertices, to show which normals get welded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/math/vector_math.h"
#include "core/memory_globals.h"
#include "processing/mesh_normals.h"
#include "processing/mesh_smoothing.h"

namespace qel {
namespace {

// Tolerance for float comparisons. Callers that pass 0 instead demand exact equality.
constexpr float kEps = 1e-5f;

// Owns a MeshAsset on the system allocator. A failed ASSERT inside add or tri returns only from
// that helper, so the calling test goes on after recording the failure.
struct MeshHolder {
    MeshHolder() : mesh(memory_globals::system_allocator()) {}
    // Normal and uv default to zero. Zero normals are the ones compute_vertex_normals fills in.
    void add(float3 p, float3 n = float3(), float2 uv = float2()) {
        MeshVertex* v = mesh.vertices.emplace_back();
        ASSERT_NE(v, nullptr);
        v->position = p;
        v->normal = n;
        v->uv = uv;
    }
    void tri(uint32_t a, uint32_t b, uint32_t c) {
        for (uint32_t i : {a, b, c}) ASSERT_TRUE(mesh.indices.push_back(i));
    }
    MeshAsset mesh;
};

// Compares the three components one at a time, so a failure names the component that is off.
void expect_vec(float3 a, float3 b, float eps = kEps) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

// A right angle gives pi/2, and a 60 degree corner gives pi/3 (1.0471976). The 120 degree corner
// and the zero-length edge both give pi/2, never more.
TEST(CornerAngle, ClampsObtuseCornersToHalfPi) {
    EXPECT_NEAR(corner_angle(float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0)), 1.5707964f, kEps);
    const float3 a(1, 0, 0), b(-0.5f, 0.8660254f, 0);  // 120 degrees
    EXPECT_NEAR(corner_angle(float3(), a, b), 1.5707964f, kEps);
    EXPECT_NEAR(corner_angle(float3(), a, float3(0.5f, 0.8660254f, 0)), 1.0471976f, 1e-4f);
    EXPECT_NEAR(corner_angle(float3(), float3(), a), 1.5707964f, kEps);  // zero edge
}

// Vertex 0 gets +Z from the first face and (0,-1,0) from the second, each weighted by a pi/2
// corner. The normalised sum is (0,-s,s). Vertex 4 keeps its given normal. Vertex 2 sits only on
// +Z faces.
TEST(VertexNormals, AngleWeightedAndOnlyForZeroNormals) {
    MeshHolder h;
    // Two faces meeting at vertex 0: one in the XY plane, one in the XZ plane.
    h.add(float3(0, 0, 0));
    h.add(float3(1, 0, 0));
    h.add(float3(0, 1, 0));
    h.add(float3(0, 0, -1));
    h.add(float3(0, 0, 0), float3(0, 0, 1));  // already known: stays
    h.add(float3(5, 5, 5));                   // referenced by no triangle: stays zero
    h.tri(0, 1, 2);                            // normal +Z, angle pi/2 at 0
    h.tri(0, 3, 1);                            // normal +Y... cross((0,0,-1),(1,0,0)) = (0,-1,0)
    h.tri(4, 1, 2);
    ASSERT_TRUE(compute_vertex_normals(h.mesh));
    const float s = 0.70710677f;
    expect_vec(h.mesh.vertices[0].normal, float3(0, -s, s));
    expect_vec(h.mesh.vertices[2].normal, float3(0, 0, 1));
    expect_vec(h.mesh.vertices[4].normal, float3(0, 0, 1));
    expect_vec(h.mesh.vertices[5].normal, float3(0, 0, 0), 0);
}

// Neither triangle counts: one repeats a position, the other is below the area cut-off. So every
// normal stays exactly zero.
TEST(VertexNormals, DegenerateTrianglesAddNothing) {
    MeshHolder h;
    h.add(float3(0, 0, 0));
    h.add(float3(0, 0, 0));
    h.add(float3(0, 1, 0));
    h.add(float3(1e-4f, 0, 0));
    h.add(float3(0, 1e-4f, 0));
    h.tri(0, 1, 2);  // two equal positions
    h.tri(0, 3, 4);  // doubled area 1e-8
    ASSERT_TRUE(compute_vertex_normals(h.mesh));
    for (uint32_t i = 0; i < 5; ++i) expect_vec(h.mesh.vertices[i].normal, float3(), 0);
}

// In the first triangle u grows along +X, so its tangent is +X and overwrites the preset (9,9,9).
// The second triangle's collinear uvs leave each vertex to a fallback from its normal; the
// expected values are +Z normal to (-1,0,0), -Z normal to (-1,0,0), and +X normal to (0,0,1).
TEST(Tangents, FollowIncreasingUAndFallBackFromTheNormal) {
    MeshHolder h;
    h.add(float3(0, 0, 0), float3(0, 0, 1), float2(0, 0));
    h.add(float3(2, 0, 0), float3(0, 0, 1), float2(1, 0));
    h.add(float3(0, 2, 0), float3(0, 0, 1), float2(0, 1));
    h.tri(0, 1, 2);
    // Texture coordinates on one line: no contribution, fallbacks apply.
    h.add(float3(0, 0, 0), float3(0, 0, 1), float2(0, 0));
    h.add(float3(1, 0, 0), float3(0, 0, -1), float2(1, 1));
    h.add(float3(0, 1, 0), float3(1, 0, 0), float2(2, 2));
    h.tri(3, 4, 5);
    h.mesh.vertices[0].tangent = float3(9, 9, 9);
    compute_mesh_tangents(h.mesh);
    expect_vec(h.mesh.vertices[0].tangent, float3(1, 0, 0));
    expect_vec(h.mesh.vertices[1].tangent, float3(1, 0, 0));
    expect_vec(h.mesh.vertices[3].tangent, float3(-1, 0, 0));
    expect_vec(h.mesh.vertices[4].tangent, float3(-1, 0, 0));
    expect_vec(h.mesh.vertices[5].tangent, float3(0, 0, 1));
}

// The ten source indices make triangles (1,2,3), (4,5,6) and (7,8,9), and the 10 is dropped.
// numbers {1,0,1} sends triangle 1 to sub-mesh 0's slot [0,1). Triangles 0 and 2 go, in order, to
// sub-mesh 1's slots [1,3).
TEST(GroupTriangles, PlacesTrianglesInTheirRanges) {
    MeshHolder h;
    Allocator* a = memory_globals::system_allocator();
    ASSERT_TRUE(h.mesh.subMeshes.push_back(SubMesh{0, 1, 1}));
    ASSERT_TRUE(h.mesh.subMeshes.push_back(SubMesh{1, 3, 2}));
    Vector<uint32_t> source(a);
    // One trailing index.
    for (uint32_t i : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u}) ASSERT_TRUE(source.push_back(i));
    Vector<uint32_t> numbers(a);
    for (uint32_t i : {1u, 0u, 1u}) ASSERT_TRUE(numbers.push_back(i));
    ASSERT_TRUE(group_triangles_by_submesh(h.mesh, source, numbers));
    const uint32_t expected[9] = {4, 5, 6, 1, 2, 3, 7, 8, 9};
    ASSERT_EQ(h.mesh.indices.size(), 9u);
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(h.mesh.indices[i], expected[i]);
}

// Each coordinate keeps 21 bits, and within each bit triple x takes the highest place. So x=1
// gives 4, x=2 gives 32, and three full coordinates fill 63 bits. Bit 21 of x is dropped. In the
// last call, half of the x extent maps to 1<<20, the middle of the 21-bit range.
TEST(Morton, InterleavesXHighThenYThenZ) {
    EXPECT_EQ(morton_encode_3d(1, 0, 0), 4u);
    EXPECT_EQ(morton_encode_3d(0, 1, 0), 2u);
    EXPECT_EQ(morton_encode_3d(0, 0, 1), 1u);
    EXPECT_EQ(morton_encode_3d(2, 0, 0), 32u);
    EXPECT_EQ(morton_encode_3d(0x1FFFFF, 0x1FFFFF, 0x1FFFFF), (1ull << 63) - 1);
    EXPECT_EQ(morton_encode_3d(0x200000, 0, 0), 0u);  // only the low 21 bits
    EXPECT_EQ(quantize_to_morton(float3(0, 0, 0), float3(0, 0, 0), float3(1, 1, 1)), 0u);
    EXPECT_EQ(quantize_to_morton(float3(0.5f, 0, 0), float3(0, 0, 0), float3(1, 0, 1)), morton_encode_3d(1u << 20, 0, 0));
}

// The 0.9 threshold is compared with raw dot products. cos 20 degrees is about 0.94, so entry 2
// joins group 0. The zero normal dots to 0 with everything, itself included, so it opens group 2.
// Groups are numbered by first appearance.
TEST(NormalGroups, ThresholdOnUnnormalisedDots) {
    Vector<WeldEntry> entries(memory_globals::system_allocator());
    auto push = [&](float3 n) {
        WeldEntry e;
        e.normal = n;
        ASSERT_TRUE(entries.push_back(e));
    };
    push(float3(0, 0, 1));
    push(float3(1, 0, 0));
    push(float3(0, std::sin(0.349f), std::cos(0.349f)));  // 20 degrees from the first
    push(float3());                                       // matches nothing, not even itself
    push(float3(0, 0, 1));
    assign_normal_groups(entries, 0.9f);
    EXPECT_EQ(entries[0].group, 0u);
    EXPECT_EQ(entries[1].group, 1u);
    EXPECT_EQ(entries[2].group, 0u);
    EXPECT_EQ(entries[3].group, 2u);
    EXPECT_EQ(entries[4].group, 0u);
}

// Two triangles sharing an edge position but with their own vertices; the
// normals at the shared positions are a degrees apart.
void build_hinge(MeshHolder& h, float degrees) {
    // The second face's normal is tilted by the given angle about X. Vertices 3 and 5 repeat the
    // positions of 0 and 1, so two corners are candidates for welding.
    const float r = degrees * 3.1415927f / 180.0f;
    const float3 n0(0, 0, 1), n1(0, std::sin(r), std::cos(r));
    h.add(float3(0, 0, 0), n0, float2(0, 0));
    h.add(float3(1, 0, 0), n0, float2(1, 0));
    h.add(float3(0, 1, 0), n0, float2(0, 1));
    h.add(float3(0, 0, 0), n1, float2(0.5f, 0.5f));
    h.add(float3(0, -1, 0.2f), n1);
    h.add(float3(1, 0, 0), n1);
    h.tri(0, 1, 2);
    h.tri(3, 4, 5);
}

// At 20 degrees the two shared corners weld, leaving 6 vertices as 4; the six indices stay.
// Vertices 0 and 3 merge even though their uvs differ. At 30 degrees nothing welds.
TEST(Smoothing, WeldsWithinTwentyFiveDegreesOnly) {
    MeshHolder close;
    build_hinge(close, 20.0f);
    ASSERT_TRUE(smooth_mesh_normals(close.mesh));
    EXPECT_EQ(close.mesh.vertices.size(), 4u);
    EXPECT_EQ(close.mesh.indices.size(), 6u);
    // The shared corners now carry one blended normal.
    const uint32_t shared = close.mesh.indices[0];
    EXPECT_EQ(close.mesh.indices[3], shared);
    const float3 n = close.mesh.vertices[shared].normal;
    EXPECT_NEAR(length_float3(n), 1.0f, kEps);
    EXPECT_GT(n.z, 0.9f);
    EXPECT_GT(n.y, 0.01f);  // blended with the tilted face

    MeshHolder apart;
    build_hinge(apart, 30.0f);
    ASSERT_TRUE(smooth_mesh_normals(apart.mesh));
    EXPECT_EQ(apart.mesh.vertices.size(), 6u);
}

// Adjacent faces are 90 degrees apart, so no corner welds and all 24 vertices remain. Smoothing
// also clears the preset color and tangent to zero, which the loop at the end checks.
TEST(Smoothing, CubeOfFaceNormalsKeepsTwentyFourVertices) {
    MeshHolder h;
    const float3 normals[6] = {float3(0, 0, 1), float3(0, 0, -1), float3(-1, 0, 0),
                               float3(1, 0, 0), float3(0, -1, 0), float3(0, 1, 0)};
    for (uint32_t f = 0; f < 6; ++f) {
        const float3 n = normals[f];
        // Two axes spanning the face, chosen so that (u, v, n) is right-handed.
        const float3 u = std::fabs(n.x) > 0 ? float3(0, n.x, 0) : (std::fabs(n.y) > 0 ? float3(0, 0, n.y) : float3(n.z, 0, 0));
        const float3 v = cross_float3(n, u);
        const float3 c = n * 0.5f;
        const uint32_t b = h.mesh.vertices.size();
        h.add(c - u * 0.5f - v * 0.5f, n);
        h.add(c + u * 0.5f - v * 0.5f, n);
        h.add(c + u * 0.5f + v * 0.5f, n);
        h.add(c - u * 0.5f + v * 0.5f, n);
        h.tri(b, b + 1, b + 2);
        h.tri(b + 2, b + 3, b);
    }
    for (MeshVertex& v : h.mesh.vertices) {
        v.color = 0xFFFFFFFFu;
        v.tangent = float3(1, 0, 0);
    }
    ASSERT_TRUE(smooth_mesh_normals(h.mesh));
    ASSERT_EQ(h.mesh.vertices.size(), 24u);
    for (uint32_t t = 0; t < 12; ++t) {
        const float3 face = normals[t / 2];
        for (uint32_t c = 0; c < 3; ++c) {
            const MeshVertex& v = h.mesh.vertices[h.mesh.indices[3 * t + c]];
            expect_vec(v.normal, face);
            EXPECT_EQ(v.color, 0u);
            expect_vec(v.tangent, float3(), 0);
        }
    }
}

// Five indices give one whole triangle, and the trailing two are dropped. An index past the vertex
// count (77 with 2 vertices) is rewritten as 0.
TEST(Smoothing, DropsTrailingIndicesAndMapsUnknownIndicesToZero) {
    MeshHolder h;
    h.add(float3(0, 0, 0), float3(0, 0, 1));
    h.add(float3(1, 0, 0), float3(0, 0, 1));
    h.add(float3(0, 1, 0), float3(0, 0, 1));
    h.tri(0, 1, 2);
    ASSERT_TRUE(h.mesh.indices.push_back(2));
    ASSERT_TRUE(h.mesh.indices.push_back(1));
    ASSERT_TRUE(smooth_mesh_normals(h.mesh));
    EXPECT_EQ(h.mesh.indices.size(), 3u);
    EXPECT_EQ(h.mesh.vertices.size(), 3u);

    MeshHolder bad;
    bad.add(float3(0, 0, 0), float3(0, 0, 1));
    bad.add(float3(1, 0, 0), float3(0, 0, 1));
    bad.tri(0, 1, 77);
    ASSERT_TRUE(smooth_mesh_normals(bad.mesh));
    ASSERT_EQ(bad.mesh.indices.size(), 3u);
    EXPECT_EQ(bad.mesh.indices[2], 0u);
}

}  // namespace
}  // namespace qel
