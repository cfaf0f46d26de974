/*
 * Checks the procedural mesh generators (box, plane, sphere, cylinder, capsule) on the exact
 * counts and layout they produce: vertex and index counts, chosen positions, normals, tangents,
 * UVs and index patterns. Each test fills the fixture's one MeshAsset, and expect_common checks
 * what every generator shares: one submesh over all triangles, one default material, white vertex
 * colours and in-range indices. One test runs the generator output through tangent computation and
 * meshlet packing. The last test makes the material loader fail and checks that the generator
 * still stores the default material reference and logs the failure.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "asset_db_fixture.h"
#include "core/math/vector_math.h"
#include "processing/mesh_normals.h"
#include "processing/meshlet_packing.h"
#include "processing/primitives.h"
#include "support/recording_logger.h"

namespace qel {
namespace {

class Primitives : public test::AssetDbTest {
protected:
    // Releases every material reference the generator stored in the mesh before the base fixture's
    // teardown runs, including the one kept when the default material failed to load.
    void TearDown() override {
        for (AssetRef ref : mesh.materials) db().release(ref, true);
        mesh.materials.clear();
        AssetDbTest::TearDown();
    }
    // The ASSERT lines stop the test at the first bad vertex or index, so one broken generator
    // gives one message rather than thousands.
    void expect_common(uint32_t vertices, uint32_t triangles) {
        EXPECT_EQ(mesh.vertices.size(), vertices);
        EXPECT_EQ(mesh.indices.size(), 3 * triangles);
        ASSERT_EQ(mesh.subMeshes.size(), 1u);
        EXPECT_EQ(mesh.subMeshes[0].firstTriangle, 0u);
        EXPECT_EQ(mesh.subMeshes[0].endTriangle, triangles);
        EXPECT_EQ(mesh.subMeshes[0].triangleCount, triangles);
        ASSERT_EQ(mesh.materials.size(), 1u);
        EXPECT_EQ(mesh.materials[0], make_asset_ref("default", EAssetType::Material));
        for (const MeshVertex& v : mesh.vertices) ASSERT_EQ(v.color, 0xFFFFFFFFu);
        for (uint32_t i : mesh.indices) ASSERT_LT(i, vertices);
    }
    // Callers pass an eps of 0 where the generator must produce the value exactly.
    static void expect_vec(float3 a, float3 b, float eps = 1e-5f) {
        EXPECT_NEAR(a.x, b.x, eps);
        EXPECT_NEAR(a.y, b.y, eps);
        EXPECT_NEAR(a.z, b.z, eps);
    }
    MeshAsset mesh{memory_globals::system_allocator()};
};

TEST_F(Primitives, Box) {
    generate_box_mesh(&mesh, 1.0f);
    // Each of the 6 faces has its own 4 vertices and 2 triangles: 24 vertices, 12 triangles.
    expect_common(24, 12);
    for (const MeshVertex& v : mesh.vertices) {
        EXPECT_EQ(std::fabs(v.position.x), 0.5f);
        EXPECT_EQ(std::fabs(v.position.y), 0.5f);
        EXPECT_EQ(std::fabs(v.position.z), 0.5f);
        // The face normal points the way of the face's constant coordinate.
        EXPECT_NEAR(dot_float3(v.normal, v.position), 0.5f, 1e-6f);
        // Every face shares the same tangent, checked exactly.
        expect_vec(v.tangent, float3(1, 0, 0), 0);
    }
    // Faces are quads split as (0, 1, 2) and (2, 3, 0) from their first vertex; the last face
    // starts at vertex 20, giving 22, 23, 20.
    EXPECT_EQ(mesh.indices[3], 2u);
    EXPECT_EQ(mesh.indices[4], 3u);
    EXPECT_EQ(mesh.indices[5], 0u);
    EXPECT_EQ(mesh.indices[33], 22u);
    EXPECT_EQ(mesh.indices[34], 23u);
    EXPECT_EQ(mesh.indices[35], 20u);
    EXPECT_EQ(mesh.vertices[1].uv.x, 1.0f);
    EXPECT_EQ(mesh.vertices[1].uv.y, 1.0f);
    // Counter-clockwise seen from outside: the winding agrees with the normal.
    for (uint32_t t = 0; t < 12; ++t) {
        const float3 a = mesh.vertices[mesh.indices[3 * t]].position, b = mesh.vertices[mesh.indices[3 * t + 1]].position,
                     c = mesh.vertices[mesh.indices[3 * t + 2]].position;
        EXPECT_GT(dot_float3(cross_float3(b - a, c - a), mesh.vertices[mesh.indices[3 * t]].normal), 0.0f);
    }
}

TEST_F(Primitives, Plane) {
    generate_plane_mesh(&mesh, 1.0f, 1.0f);
    expect_common(4, 2);
    const float2 uvs[4] = {float2(0, 1), float2(0, 0), float2(1, 0), float2(1, 1)};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(mesh.vertices[i].position.y, 0.0f);
        EXPECT_EQ(mesh.vertices[i].uv.x, uvs[i].x);
        EXPECT_EQ(mesh.vertices[i].uv.y, uvs[i].y);
    }
    // Both triangles share the 0–2 diagonal.
    const uint32_t expected[6] = {0, 2, 1, 0, 3, 2};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(mesh.indices[i], expected[i]);
    // A size of 1 puts the corners at ±0.5 on x and z.
    expect_vec(mesh.vertices[2].position, float3(0.5f, 0, 0.5f), 0);
}

TEST_F(Primitives, Sphere) {
    // With 128 segments the counts work out as 8385 = 65 × 129 vertices and 16384 = 2 × 128 × 64
    // triangles; vertex 0 is the top pole and vertex 8384 the bottom one.
    generate_sphere_mesh(&mesh, 1.0f, 128);
    expect_common(8385, 16384);
    const MeshVertex& top = mesh.vertices[0];
    expect_vec(top.position, float3(0, 1, 0));
    expect_vec(top.normal, float3(0, 1, 0));
    EXPECT_EQ(top.uv.x, 0.0f);
    EXPECT_EQ(top.uv.y, 0.0f);
    const MeshVertex& last = mesh.vertices[8384];
    expect_vec(last.position, float3(0, -1, 0));
    EXPECT_EQ(last.uv.x, 1.0f);
    EXPECT_EQ(last.uv.y, 1.0f);
    for (const MeshVertex& v : mesh.vertices) ASSERT_NEAR(length_float3(v.position), 1.0f, 1e-5f);
}

TEST_F(Primitives, Cylinder) {
    generate_cylinder_mesh(&mesh, 1.0f, 2.0f, 64);
    // 388 vertices are 256 side vertices, the bottom centre 256 with a 65-vertex rim, then the top
    // centre 322 with a 65-vertex rim; 256 triangles are 128 side plus 64 per cap.
    expect_common(388, 256);
    expect_vec(mesh.vertices[256].position, float3(0, -1, 0), 0);
    expect_vec(mesh.vertices[256].normal, float3(0, -1, 0), 0);
    expect_vec(mesh.vertices[257].position, float3(1, -1, 0));
    expect_vec(mesh.vertices[321].position, float3(1, -1, 0));  // the rim repeats its first vertex
    expect_vec(mesh.vertices[322].position, float3(0, 1, 0), 0);
    expect_vec(mesh.vertices[387].position, float3(1, 1, 0));
    // Side vertex 0: angle 0.
    expect_vec(mesh.vertices[0].normal, float3(1, 0, 0));
    expect_vec(mesh.vertices[0].tangent, float3(0, 0, -1));
    EXPECT_EQ(mesh.vertices[0].uv.x, 1.0f);
    EXPECT_EQ(mesh.vertices[2].uv.y, 0.0f);
    // 128 side triangles, then 64 bottom ones fanning from 256, then 64 top ones from 322.
    EXPECT_EQ(mesh.indices[3 * 128], 256u);
    EXPECT_EQ(mesh.indices[3 * 128 + 1], 257u);
    // The top fan lists its rim vertices in descending order (324 before 323).
    EXPECT_EQ(mesh.indices[3 * 192], 322u);
    EXPECT_EQ(mesh.indices[3 * 192 + 1], 324u);
    EXPECT_EQ(mesh.indices[3 * 192 + 2], 323u);
}

TEST_F(Primitives, Capsule) {
    generate_capsule_mesh(&mesh, 1.0f, 2.0f, 64);
    // 2210 vertices are two halves of 17 × 65 = 1105; 4224 triangles are 2048 per hemisphere plus
    // 128 for the body.
    expect_common(2210, 4224);
    const MeshVertex& v0 = mesh.vertices[0];
    expect_vec(v0.position, float3(1, -1, 0));
    expect_vec(v0.normal, float3(1, 0, 0));
    EXPECT_EQ(v0.uv.x, 0.0f);
    EXPECT_EQ(v0.uv.y, 0.75f);
    expect_vec(v0.tangent, float3(0, 0, -1));
    float lowest = 0, highest = 0;
    for (const MeshVertex& v : mesh.vertices) {
        lowest = std::fmin(lowest, v.position.y);
        highest = std::fmax(highest, v.position.y);
        ASSERT_NEAR(length_float3(v.normal), 1.0f, 1e-5f);
    }
    // Radius 1 and height 2 give a y range of ±2: half the height (1) plus the radius (1) on each
    // side.
    EXPECT_NEAR(lowest, -2.0f, 1e-6f);
    EXPECT_NEAR(highest, 2.0f, 1e-6f);
    // The body joins the two equator rings: first body triangle is (0, T0, 1).
    const uint32_t body = 6 * 16 * 64, T0 = 17 * 65;
    EXPECT_EQ(mesh.indices[body], 0u);
    EXPECT_EQ(mesh.indices[body + 1], T0);
    EXPECT_EQ(mesh.indices[body + 2], 1u);
    EXPECT_EQ(mesh.vertices[T0].uv.y, 0.25f);
}

TEST_F(Primitives, PrimitiveStepChainPacksWholeMeshlets) {
    generate_cylinder_mesh(&mesh, 1.0f, 2.0f, 64);
    compute_mesh_tangents(mesh);
    ASSERT_TRUE(pack_mesh_meshlets(mesh));
    // Packing can leave more triangles than the 256 generated, but always a whole number of
    // 64-triangle meshlets.
    EXPECT_EQ(mesh.subMeshes[0].triangleCount % 64, 0u);
    EXPECT_GE(mesh.subMeshes[0].triangleCount, 256u);
    for (const MeshVertex& v : mesh.vertices) ASSERT_NEAR(length_float3(v.tangent), 1.0f, 1e-4f);
}

// Stands in for the material loader's read step and always reports invalid data.
EAssetResult failing_material(const char*, AssetRecord*) { return EAssetResult::InvalidData; }

TEST_F(Primitives, DefaultMaterialFailureIsReportedAndKept) {
    // Every later material load now fails, including the default material the plane generator asks
    // for.
    db().loader_entry(EAssetType::Material).read = failing_material;
    test::ScopedRecordingLogger log;
    generate_plane_mesh(&mesh, 2.0f, 2.0f);
    EXPECT_TRUE(log->contains("Failed to create default material"));
    ASSERT_EQ(mesh.materials.size(), 1u);
    // The reference is stored even though its load failed, so TearDown still releases it.
    EXPECT_EQ(mesh.materials[0], make_asset_ref("default", EAssetType::Material));
}

}  // namespace
}  // namespace qel
