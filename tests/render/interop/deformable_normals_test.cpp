// Normals of a deformable mesh driven through CUDA: every vertex gets the
// normalised sum of the area-weighted normals of all its faces, however many
// there are, once the caller's triangles are in, on the first scene and on a
// scene loaded after it, and again when more triangles are switched on.
#include <cmath>
#include <cstring>
#include <vector>

#include "core/math/vector_math.h"
#include "interop_fixture.h"
#include "render/transient_pool.h"

namespace qel::test {
namespace {

SceneReference ref(uint64_t uuid, const char* name) { return SceneReference{uuid, name_id(name)}; }

// A cone of `sides` faces around its apex (vertex 0) over a unit ring at z = 0.
struct Cone {
    std::vector<float> positions, uvs;
    std::vector<uint32_t> triangles;
    uint32_t vertices = 0, faces = 0;
    explicit Cone(uint32_t sides) : vertices(sides + 1), faces(sides) {
        positions = {0, 0, 1};
        uvs = {0.5f, 0.5f};
        for (uint32_t i = 0; i < sides; ++i) {
            const float a = 6.2831853f * float(i) / float(sides);
            positions.insert(positions.end(), {std::cos(a), std::sin(a), 0});
            uvs.insert(uvs.end(), {0.5f + 0.5f * std::cos(a), 0.5f + 0.5f * std::sin(a)});
            triangles.insert(triangles.end(), {0, 1 + i, 1 + (i + 1) % sides});
        }
    }
    float3 position(uint32_t v) const { return float3(positions[3 * v], positions[3 * v + 1], positions[3 * v + 2]); }
    // The normal of vertex v from the first `active` triangles.
    float3 normal(uint32_t v, uint32_t active) const {
        float3 n(0, 0, 0);
        for (uint32_t t = 0; t < active; ++t) {
            const uint32_t* tri = &triangles[3 * t];
            if (tri[0] != v && tri[1] != v && tri[2] != v) continue;
            n = n + cross_float3(position(tri[1]) - position(tri[0]), position(tri[2]) - position(tri[0]));
        }
        return normalize_float3(n);
    }
};

class DeformableNormalsTest : public InteropTest {
protected:
    void SetUp() override {
        InteropTest::SetUp();
        mPool.init(device(), 16, 16);
    }
    void TearDown() override {
        mPool.shutdown();
        InteropTest::TearDown();
    }
    // As the renderer does before another scene: an empty GPU scene and instance.
    void fresh_scene() {
        mScene->clear();
        delete mInstance;
        mInstance = new SceneInstance(memory_globals::system_allocator());
        destroy_interop_scene_buffers(mBuffers);
    }
    // The cone as the scene's one dynamic mesh, with the shared buffers for it.
    void load_cone(const Cone& cone, const char* uri, bool runtimeConnectivity = false) {
        InstanceAsset instance = dynamic_instance(1, "cone", cone.vertices, cone.faces);
        instance.data.dynamicMesh.dynamicConnectivity = runtimeConnectivity;
        load(scene_asset(uri, {instance}));
        allocate(InteropCounts{0, 0, cone.vertices, cone.faces, 1}, {ref(1, "cone")});
    }
    void write(const Cone& cone) {
        cuda_write(mBuffers.deformVertexPositionBuffer, cone.positions.data(), cone.positions.size() * 4);
        cuda_write(mBuffers.deformVertexUVBuffer, cone.uvs.data(), cone.uvs.size() * 4);
        cuda_write(mBuffers.deformTriangleIndexBuffer, cone.triangles.data(), cone.triangles.size() * 4);
    }
    // The cone loaded, its buffers written and one frame rendered.
    void show_cone(const Cone& cone, const char* uri, bool runtimeConnectivity = false) {
        load_cone(cone, uri, runtimeConnectivity);
        write(cone);
        frame_with_normals();
    }
    // A frame's pre-render work: the component, then the normals.
    void frame_with_normals() {
        mComponent->on_pre_render(mCmd, *mScene);
        mScene->update_geometry(mCmd, mPool);
        run();
    }
    std::vector<MeshVertex> cone_vertices(const Cone& cone) {
        const std::vector<MeshVertex> all = read<MeshVertex>(mScene->vertex_buffer(), mScene->vertex_count());
        const uint32_t first = mScene->entities()[0].firstVertexBlock * kVertexBlockSize;
        return std::vector<MeshVertex>(all.begin() + first, all.begin() + first + cone.vertices);
    }
    void expect_normals(const Cone& cone, uint32_t active, const char* when) {
        const std::vector<MeshVertex> v = cone_vertices(cone);
        for (uint32_t i = 0; i < cone.vertices; ++i) {
            const float3 want = cone.normal(i, active);
            if (!std::isfinite(want.x)) continue;  // no active face: nothing to sum
            EXPECT_NEAR(v[i].normal.x, want.x, 1e-5f) << when << " vertex " << i;
            EXPECT_NEAR(v[i].normal.y, want.y, 1e-5f) << when << " vertex " << i;
            EXPECT_NEAR(v[i].normal.z, want.z, 1e-5f) << when << " vertex " << i;
        }
    }

    TransientPool mPool{memory_globals::system_allocator()};
};

TEST_F(DeformableNormalsTest, AVertexOfManyFacesSumsThemAll) {
    for (uint32_t sides : {3u, 8u, 16u, 40u}) {
        SCOPED_TRACE(sides);
        const Cone cone(sides);
        fresh_scene();
        show_cone(cone, ("cone" + std::to_string(sides) + ".scene").c_str(), true);
        ASSERT_TRUE(mComponent->runtime_connectivity());
        expect_normals(cone, cone.faces, "first frame");
        // The apex is the axis itself.
        EXPECT_NEAR(cone_vertices(cone)[0].normal.z, 1.0f, 1e-6f);
        // Built again in the next frame (run-time connectivity builds every
        // frame), the lists and so the sums come out bit for bit the same.
        const std::vector<MeshVertex> before = cone_vertices(cone);
        frame_with_normals();
        const std::vector<MeshVertex> after = cone_vertices(cone);
        EXPECT_EQ(std::memcmp(before.data(), after.data(), before.size() * sizeof(MeshVertex)), 0);
    }
}

TEST_F(DeformableNormalsTest, AFrameBeforeTheTrianglesArriveDoesNotKeepThemFromCounting) {
    const Cone cone(6);
    load_cone(cone, "cone.scene");
    frame_with_normals();  // the caller has not written its buffers yet
    write(cone);
    frame_with_normals();
    expect_normals(cone, cone.faces, "after the triangles arrived");
}

TEST_F(DeformableNormalsTest, ASecondSceneGetsItsOwnConnectivity) {
    const Cone cone(6);
    show_cone(cone, "first.scene");
    expect_normals(cone, cone.faces, "first scene");

    // The next scene, as the renderer and the bridge bring it in.
    mComponent->unbind_scene();
    fresh_scene();
    const Cone other(9);
    show_cone(other, "second.scene");
    expect_normals(other, other.faces, "second scene");
}

TEST_F(DeformableNormalsTest, TrianglesSwitchedOnLaterCount) {
    const Cone cone(6);
    load_cone(cone, "cone.scene");
    mScene->set_active_triangles(0, 2);
    write(cone);
    frame_with_normals();
    expect_normals(cone, 2, "two triangles");
    mScene->set_active_triangles(0, cone.faces);
    frame_with_normals();
    expect_normals(cone, cone.faces, "all triangles");
}

}  // namespace
}  // namespace qel::test
