// Dynamic meshes on the device: once the caller's vertices and triangles are
// in the scene's buffers, the connectivity and deformation programs give every
// vertex the normalised sum of its faces' area-weighted normals, and leave
// static meshes alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/math/vector_math.h"
#include "core/string_cache.h"
#include "render/scene/rendering_scene.h"
#include "render/transient_pool.h"
#include "render_program_test.h"
#include "scene_fixture.h"

namespace qel::test {
namespace {

// Sets up the shared fixture for the three tests: one shader library per suite, and a fresh scene,
// asset set, scene instance and transient pool per test. TearDown releases them in the reverse
// order of SetUp, so the pool and the scene are shut down while the singletons and the device
// still exist.
class DeformationTest : public RenderProgramTest {
protected:
    // The library is loaded once for the whole suite and handed to every test's scene in SetUp.
    static void SetUpTestSuite() {
        RenderProgramTest::SetUpTestSuite();
        sMain = new ShaderLibrary(memory_globals::system_allocator());
        sMain->set_directory(QEL_ASSETS_DIR);
        ASSERT_TRUE(sMain->load());
    }
    static void TearDownTestSuite() {
        delete sMain;
        sMain = nullptr;
        RenderProgramTest::TearDownTestSuite();
    }
    void SetUp() override {
        RenderProgramTest::SetUp();
        // The singletons are created before the assets and the scene are made, and destroyed only
        // after those are deleted.
        Singleton<StringCache>::create(memory_globals::system_allocator());
        Singleton<AssetDB>::create(memory_globals::system_allocator());
        mAssets = new TestAssets(memory_globals::system_allocator());
        mScene = new RenderingScene(memory_globals::system_allocator());
        mScene->init(device(), sMain);
        mScene->clear();  // as the renderer does before every build
        mInstance = new SceneInstance(memory_globals::system_allocator());
        mPool.init(device(), 64, 64);
    }
    void TearDown() override {
        mPool.shutdown();
        mScene->shutdown();
        delete mScene;
        delete mInstance;
        delete mAssets;
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
        RenderProgramTest::TearDown();
    }

    static inline ShaderLibrary* sMain = nullptr;
    TestAssets* mAssets = nullptr;
    RenderingScene* mScene = nullptr;
    SceneInstance* mInstance = nullptr;
    // Constructed with its allocator here, but bound to the device only by init in SetUp.
    TransientPool mPool{memory_globals::system_allocator()};
};

// The box is added first and the dynamic grid second, so the dynamic one is entity 1.
TEST_F(DeformationTest, DynamicNormalsFollowTheirTriangles) {
    const AssetRef box = mAssets->mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    add_mesh_entity(*mInstance, box, float3(0, 0, 0));
    constexpr uint32_t kSide = 10;
    constexpr uint32_t kVertices = kSide * kSide;
    // A 10 x 10 grid has 9 x 9 quads, each split into two triangles: 81 x 2 = 162.
    constexpr uint32_t kTriangles = (kSide - 1) * (kSide - 1) * 2;
    add_dynamic_entity(*mInstance, kVertices, kTriangles);
    mScene->build(*mInstance);
    mScene->upload(queue(), mCmd);
    backend::reset_command_buffer(mCmd);
    ASSERT_TRUE(mScene->has_dynamic_geometry());
    const GpuEntity& entity = mScene->entities()[1];
    // Block index times block size gives the entity's first vertex in the scene-wide vertex
    // buffer.
    const uint32_t firstVertex = entity.firstVertexBlock * kVertexBlockSize;
    const uint32_t firstMeshlet = mScene->instances()[entity.firstInstance].meshletIndex;

    // The caller's surface: a saddle z = 0.3 x y over a 10 x 10 grid.
    std::vector<MeshVertex> vertices(kVertices);
    for (uint32_t y = 0; y < kSide; ++y)
        for (uint32_t x = 0; x < kSide; ++x) {
            // Maps 0..9 onto [-1, 1]: x = 0 gives -1, x = 9 gives 1, and x = 3 gives -1/3.
            const float fx = float(x) / (kSide - 1) * 2 - 1, fy = float(y) / (kSide - 1) * 2 - 1;
            vertices[y * kSide + x].position = float3(fx, fy, 0.3f * fx * fy);
            vertices[y * kSide + x].uv = float2(float(x) / (kSide - 1), float(y) / (kSide - 1));
        }
    // Sized for all of the entity's meshlets and zero-filled, but only the first 3 x 162 words are
    // written. Each word is an absolute index into the scene's vertex buffer, not an index into
    // this entity's vertices.
    std::vector<uint32_t> words(entity.meshletCount * kMeshletWordCount, 0);
    uint32_t w = 0;
    for (uint32_t y = 0; y + 1 < kSide; ++y)
        for (uint32_t x = 0; x + 1 < kSide; ++x) {
            const uint32_t a = y * kSide + x, b = a + 1, c = a + kSide, d = c + 1;
            // Each quad becomes (a, b, d) and (a, d, c). Both triangles share the same winding, so
            // neighbouring face normals point to the same side of the surface.
            for (uint32_t v : {a, b, d, a, d, c}) words[w++] = firstVertex + v;
        }
    GraphicsBuffer* vb = upload(vertices.data(), vertices.size() * sizeof(MeshVertex));
    GraphicsBuffer* ib = upload(words.data(), words.size() * 4);
    // The destination and size arguments are byte counts, formed from element indices times a
    // fixed per-element size.
    backend::cmdb_copy_buffer(mCmd, vb, 0, mScene->vertex_buffer(), firstVertex * 48ull, vertices.size() * 48ull);
    backend::cmdb_copy_buffer(mCmd, ib, 0, mScene->meshlet_buffer(), firstMeshlet * 768ull, words.size() * 4ull);
    // These barriers order the copies before the programs that read both buffers.
    backend::cmdb_buffer_barrier(mCmd, mScene->vertex_buffer());
    backend::cmdb_buffer_barrier(mCmd, mScene->meshlet_buffer());
    // Connectivity is built from the meshlet words just copied, and only then is geometry updated
    // from it.
    mScene->build_connectivity(mCmd);
    mScene->update_geometry(mCmd, mPool);
    const std::vector<MeshVertex> result = read<MeshVertex>(mScene->vertex_buffer(), mScene->vertex_count());

    // Expected: area-weighted normals summed per vertex on the CPU.
    std::vector<float3> normals(kVertices, float3(0, 0, 0));
    for (uint32_t t = 0; t < kTriangles; ++t) {
        const uint32_t* tri = &words[3 * t];
        const float3 p0 = vertices[tri[0] - firstVertex].position, p1 = vertices[tri[1] - firstVertex].position,
                     p2 = vertices[tri[2] - firstVertex].position;
        // The raw cross product has a length of twice the triangle's area, so summing these
        // vectors weights each face by its area.
        const float3 n = cross_float3(p1 - p0, p2 - p0);
        for (uint32_t k = 0; k < 3; ++k) normals[tri[k] - firstVertex] = normals[tri[k] - firstVertex] + n;
    }
    for (uint32_t v = 0; v < kVertices; ++v) {
        const float3 want = normalize_float3(normals[v]);
        const MeshVertex& got = result[firstVertex + v];
        EXPECT_NEAR(got.normal.x, want.x, 1e-4f) << v;
        EXPECT_NEAR(got.normal.y, want.y, 1e-4f) << v;
        EXPECT_NEAR(got.normal.z, want.z, 1e-4f) << v;
        // The tangent must come out unit length and orthogonal to the normal.
        EXPECT_NEAR(dot_float3(got.tangent, got.normal), 0.0f, 1e-4f) << v;
        EXPECT_NEAR(length_float3(got.tangent), 1.0f, 1e-4f) << v;
        EXPECT_GT(got.tangent.x, 0.5f) << v;  // u runs along +x
        // Deformation rewrites normals and tangents only, so positions must match exactly.
        EXPECT_EQ(got.position.z, vertices[v].position.z) << v;
    }
    // The static box keeps the normals it was uploaded with.
    const MeshAsset* boxData = mAssets->mesh_data(box);
    // The box was added first, so its vertices are compared byte for byte from the start of the
    // read-back buffer.
    EXPECT_EQ(std::memcmp(result.data(), boxData->vertices.data(), boxData->vertices.size() * sizeof(MeshVertex)), 0);
}

TEST_F(DeformationTest, ActiveTrianglesStayWithinTheMesh) {
    const AssetRef box = mAssets->mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    add_mesh_entity(*mInstance, box, float3(0, 0, 0));
    add_dynamic_entity(*mInstance, 300, 100);
    mScene->build(*mInstance);
    mScene->upload(queue(), mCmd);
    backend::reset_command_buffer(mCmd);
    struct Case {
        uint32_t entity, requested, want;
    };
    // Entity 1 asking for 500 of its 100 triangles is clamped to 100, and asking for 40 gives 40.
    // Entity 0 is the static box, so its request for 7 gives 0.
    for (Case c : {Case{1, 500, 100}, Case{1, 40, 40}, Case{0, 7, 0}}) {
        mScene->set_active_triangles(c.entity, c.requested);
        mScene->upload_entities(mCmd);
        const std::vector<GpuEntity> entities = read<GpuEntity>(mScene->entity_buffer(), 2);
        EXPECT_EQ(entities[c.entity].activeTriangles, c.want) << c.requested;
    }
    // Only two entities exist, so index 2 is out of range. The test expects a logged assertion
    // rather than a write.
    mScene->set_active_triangles(2, 1);
    EXPECT_TRUE(log().has("Assertion failed: i < mSize"));
}

TEST_F(DeformationTest, StaticScenesRunNoDeformation) {
    const AssetRef box = mAssets->mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
    add_mesh_entity(*mInstance, box, float3(0, 0, 0));
    mScene->build(*mInstance);
    mScene->upload(queue(), mCmd);
    backend::reset_command_buffer(mCmd);
    EXPECT_FALSE(mScene->has_dynamic_geometry());
    mScene->update_geometry(mCmd, mPool);
    // A scene without dynamic geometry takes nothing from the pool.
    EXPECT_EQ(mPool.entry_count(), 0u);  // not even a scratch buffer was asked for
}

}  // namespace
}  // namespace qel::test
