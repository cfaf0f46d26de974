/*
 * Checks MeshletBuilder and pack_mesh_meshlets. A meshlet holds at most 64 triangles and is
 * written as 192 indices, padded with zeros. The packer rewrites each sub-mesh's range to count
 * these slots and orders triangles by a walk over shared vertices. make_mesh builds heap meshes
 * from per-sub-mesh index lists. triangles_of turns index ranges into multisets, so results are
 * compared regardless of order and without padding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "core/linear_allocator.h"
#include "core/memory_globals.h"
#include "processing/meshlet_packing.h"

namespace qel {
namespace {

// A mesh whose sub-meshes hold the given triangles, back to back; null, with
// the failure recorded, when it could not be built.
MeshAsset* make_mesh(const std::vector<std::vector<uint32_t>>& subMeshIndices, uint32_t vertexCount) {
    // built is chained with &&, so after the first failed request no further pushes are tried. One
    // material is pushed per sub-mesh.
    Allocator* a = memory_globals::system_allocator();
    MeshAsset* mesh = a->make_new<MeshAsset>(a);
    if (!mesh) {
        ADD_FAILURE() << "no memory for the mesh";
        return nullptr;
    }
    bool built = mesh->vertices.resize(vertexCount);
    uint32_t first = 0;
    for (const auto& list : subMeshIndices) {
        for (uint32_t i : list) built = built && mesh->indices.push_back(i);
        const uint32_t count = static_cast<uint32_t>(list.size() / 3);
        built = built && mesh->subMeshes.push_back(SubMesh{first, first + count, count}) &&
                mesh->materials.push_back(0);
        first += count;
    }
    if (!built) {
        ADD_FAILURE() << "no memory for the mesh's " << vertexCount << " vertices and their triangles";
        // On failure, frees the half-built mesh through the allocator that made it.
        a->make_delete(mesh);
        return nullptr;
    }
    return mesh;
}

// Deletes through the mesh's own allocator, the one make_mesh used.
void free_mesh(MeshAsset* mesh) { mesh->allocator->make_delete(mesh); }

// A strip of n connected triangles over n + 2 vertices.
std::vector<uint32_t> strip(uint32_t n, uint32_t base = 0) {
    std::vector<uint32_t> out;
    for (uint32_t t = 0; t < n; ++t) {
        out.push_back(base + t);
        out.push_back(base + t + 1);
        out.push_back(base + t + 2);
    }
    return out;
}

using Tri = std::tuple<uint32_t, uint32_t, uint32_t>;

// Reads triangle slots [first, end) and skips all-zero triangles, which are padding. A multiset
// keeps duplicate triangles counted.
std::multiset<Tri> triangles_of(const Vector<uint32_t>& indices, uint32_t first, uint32_t end) {
    std::multiset<Tri> out;
    for (uint32_t t = first; t < end; ++t) {
        const Tri tri{indices[3 * t], indices[3 * t + 1], indices[3 * t + 2]};
        if (tri != Tri{0, 0, 0}) out.insert(tri);
    }
    return out;
}

// Any trailing partial triangle is left out by the t + 2 < size test.
std::multiset<Tri> triangles_of(const std::vector<uint32_t>& indices) {
    std::multiset<Tri> out;
    for (size_t t = 0; t + 2 < indices.size(); t += 3) out.insert(Tri{indices[t], indices[t + 1], indices[t + 2]});
    return out;
}

// (5,5,7) repeats a vertex and is refused. 64 triangles over 192 distinct vertices fit. A 65th is
// refused even though its vertices are already in the table. After reset, the table and local
// indices hold the fill values checked here.
TEST(MeshletBuilder, RefusesDegenerateAndFullMeshlets) {
    MeshletBuilder b;
    EXPECT_TRUE(b.is_empty());
    EXPECT_FALSE(b.can_add_triangle(5, 5, 7));
    for (uint32_t t = 0; t < 64; ++t) {
        ASSERT_TRUE(b.can_add_triangle(3 * t, 3 * t + 1, 3 * t + 2));
        b.add_triangle(3 * t, 3 * t + 1, 3 * t + 2);
    }
    EXPECT_EQ(b.mVertexCount, 192u);
    EXPECT_FALSE(b.can_add_triangle(0, 1, 2));  // the 65th triangle, even with shared vertices
    b.reset();
    EXPECT_TRUE(b.is_empty());
    EXPECT_EQ(b.mVertexTable[0], 0xFFFFFFFFu);
    EXPECT_EQ(b.mLocalIndices[0], 0xFF);
}

// Vertices 11 and 12 are shared, so four distinct vertices are used, and the degenerate triangle
// is skipped. flush appends after the existing 99: 1 + 192 = 193 entries, with 64 slots reported.
// Triangles are written with mesh-wide indices and the rest is zeros.
TEST(MeshletBuilder, SharesVerticesAndFlushesPaddedBlock) {
    MeshletBuilder b;
    b.add_triangle(10, 11, 12);
    b.add_triangle(12, 11, 13);
    b.add_triangle(4, 4, 5);  // degenerate: ignored
    EXPECT_EQ(b.mVertexCount, 4u);
    EXPECT_EQ(b.mTriangleCount, 2u);
    Vector<uint32_t> out(memory_globals::system_allocator());
    ASSERT_TRUE(out.push_back(99));
    EXPECT_EQ(b.flush(out), 64u);
    ASSERT_EQ(out.size(), 193u);
    EXPECT_EQ(out[0], 99u);
    const uint32_t expected[6] = {10, 11, 12, 12, 11, 13};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(out[1 + i], expected[i]);
    for (uint32_t i = 7; i < 193; ++i) EXPECT_EQ(out[i], 0u);
}

// A single triangle still takes a whole 64-slot meshlet, so the range is [0,64). The vertices are
// not touched.
TEST(MeshletPacking, OneTriangleBecomesOnePaddedMeshlet) {
    MeshAsset* mesh = make_mesh({{0, 1, 2}}, 3);
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(pack_mesh_meshlets(*mesh));
    ASSERT_EQ(mesh->indices.size(), 192u);
    EXPECT_EQ(mesh->indices[0], 0u);
    EXPECT_EQ(mesh->indices[1], 1u);
    EXPECT_EQ(mesh->indices[2], 2u);
    for (uint32_t i = 3; i < 192; ++i) EXPECT_EQ(mesh->indices[i], 0u);
    EXPECT_EQ(mesh->subMeshes[0].firstTriangle, 0u);
    EXPECT_EQ(mesh->subMeshes[0].endTriangle, 64u);
    EXPECT_EQ(mesh->subMeshes[0].triangleCount, 64u);
    EXPECT_EQ(mesh->vertices.size(), 3u);
    free_mesh(mesh);
}

// Triangles in a strip, and the slot count expected for it: triangles rounded up to a multiple of
// 64.
struct SlotCase {
    uint32_t triangles;
    uint32_t slots;
};

class MeshletSlotCount : public ::testing::TestWithParam<SlotCase> {};

TEST_P(MeshletSlotCount, WholeMeshletsKeepEveryTriangleAndWinding) {
    const SlotCase c = GetParam();
    const std::vector<uint32_t> source = strip(c.triangles);
    MeshAsset* mesh = make_mesh({source}, c.triangles + 2);
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(pack_mesh_meshlets(*mesh));
    EXPECT_EQ(mesh->subMeshes[0].triangleCount, c.slots);
    EXPECT_EQ(mesh->indices.size(), 3u * c.slots);
    EXPECT_EQ(triangles_of(mesh->indices, 0, c.slots), triangles_of(source));
    free_mesh(mesh);
}

// 0 gives 0, 1 and 64 give 64, 65 gives 128, and 200 gives four meshlets, 256 slots.
INSTANTIATE_TEST_SUITE_P(Counts, MeshletSlotCount,
                         ::testing::Values(SlotCase{0, 0}, SlotCase{1, 64}, SlotCase{64, 64}, SlotCase{65, 128},
                                           SlotCase{200, 256}));

TEST(MeshletPacking, WalkTakesNeighboursBeforeLaterTriangles) {
    // The third triangle shares vertex 2 with the first, so the walk from the
    // first triangle's vertices takes it before the unconnected second one.
    MeshAsset* mesh = make_mesh({{0, 1, 2, 5, 6, 7, 2, 3, 4}}, 8);
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(pack_mesh_meshlets(*mesh));
    ASSERT_EQ(mesh->indices.size(), 192u);
    const uint32_t expected[9] = {0, 1, 2, 2, 3, 4, 5, 6, 7};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(mesh->indices[i], expected[i]) << i;
    for (uint32_t i = 9; i < 192; ++i) EXPECT_EQ(mesh->indices[i], 0u);
    free_mesh(mesh);
}

// The first 64 triangles fill indices 0..191, and the 65th takes 192..194. That makes 195 indices
// equal to the source, followed by zeros up to 2 x 192.
TEST(MeshletPacking, SixtyFifthTriangleOpensTheSecondMeshlet) {
    const std::vector<uint32_t> source = strip(65);
    MeshAsset* mesh = make_mesh({source}, 67);
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(pack_mesh_meshlets(*mesh));
    ASSERT_EQ(mesh->indices.size(), 384u);
    // A strip is walked in its own order: the first 64 triangles, then the last one
    // followed by 63 padding slots.
    for (uint32_t i = 0; i < 195; ++i) EXPECT_EQ(mesh->indices[i], source[i]) << i;
    for (uint32_t i = 195; i < 384; ++i) EXPECT_EQ(mesh->indices[i], 0u) << i;
    free_mesh(mesh);
}

// 64 triangles with 192 distinct vertices still fit one meshlet, so the per-meshlet vertex limit
// is at least 192.
TEST(MeshletPacking, SixtyFourUnconnectedTrianglesFitOneMeshlet) {
    std::vector<uint32_t> source;
    for (uint32_t t = 0; t < 64; ++t) {
        source.push_back(3 * t);
        source.push_back(3 * t + 1);
        source.push_back(3 * t + 2);
    }
    MeshAsset* mesh = make_mesh({source}, 192);
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(pack_mesh_meshlets(*mesh));
    EXPECT_EQ(mesh->indices.size(), 192u);
    EXPECT_EQ(triangles_of(mesh->indices, 0, 64), triangles_of(source));
    free_mesh(mesh);
}

// strip(10) takes slots [0,64), and strip(100) takes 128 slots starting at 64. That is 192 slots,
// or 576 indices. Materials are not touched.
TEST(MeshletPacking, SubMeshRangesCountSlots) {
    MeshAsset* mesh = make_mesh({strip(10), strip(100)}, 102);
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(pack_mesh_meshlets(*mesh));
    ASSERT_EQ(mesh->subMeshes.size(), 2u);
    EXPECT_EQ(mesh->subMeshes[0].firstTriangle, 0u);
    EXPECT_EQ(mesh->subMeshes[0].endTriangle, 64u);
    EXPECT_EQ(mesh->subMeshes[1].firstTriangle, 64u);
    EXPECT_EQ(mesh->subMeshes[1].endTriangle, 192u);
    EXPECT_EQ(mesh->subMeshes[1].triangleCount, 128u);
    EXPECT_EQ(mesh->indices.size(), 576u);
    // Both sub-meshes use the same vertices and keep the mesh-wide indices.
    EXPECT_EQ(triangles_of(mesh->indices, 0, 64), triangles_of(strip(10)));
    EXPECT_EQ(triangles_of(mesh->indices, 64, 192), triangles_of(strip(100)));
    EXPECT_EQ(mesh->materials.size(), 2u);
    free_mesh(mesh);
}

// An empty sub-mesh gets the empty range [0,0), and the next one starts at slot 0.
TEST(MeshletPacking, EmptySubMeshAndNoSubMeshes) {
    MeshAsset* mesh = make_mesh({{}, {0, 1, 2}}, 3);
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(pack_mesh_meshlets(*mesh));
    EXPECT_EQ(mesh->subMeshes[0].triangleCount, 0u);
    EXPECT_EQ(mesh->subMeshes[0].endTriangle, 0u);
    EXPECT_EQ(mesh->subMeshes[1].firstTriangle, 0u);
    EXPECT_EQ(mesh->subMeshes[1].endTriangle, 64u);
    free_mesh(mesh);

    // With no sub-meshes at all, every index lies outside any range, so the index list is emptied.
    MeshAsset* bare = make_mesh({}, 3);

    ASSERT_NE(bare, nullptr);
    ASSERT_TRUE(bare->indices.push_back(0));
    ASSERT_TRUE(bare->indices.push_back(1));
    ASSERT_TRUE(bare->indices.push_back(2));  // outside every sub-mesh: dropped
    ASSERT_TRUE(pack_mesh_meshlets(*bare));
    EXPECT_EQ(bare->indices.size(), 0u);
    free_mesh(bare);
}

// The degenerate triangle closes the meshlet it would have started, so slots 0..63 are zeros. The
// real triangle lands at slot 64, which is index 192.
TEST(MeshletPacking, DegenerateTrianglesCloseMeshlets) {
    // The first triangle is degenerate: one meshlet of padding, then the rest.
    MeshAsset* mesh = make_mesh({{5, 5, 7, 0, 1, 2}}, 8);
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(pack_mesh_meshlets(*mesh));
    ASSERT_EQ(mesh->indices.size(), 384u);
    for (uint32_t i = 0; i < 192; ++i) EXPECT_EQ(mesh->indices[i], 0u);
    EXPECT_EQ(mesh->indices[192], 0u);
    EXPECT_EQ(mesh->indices[193], 1u);
    EXPECT_EQ(mesh->indices[194], 2u);
    free_mesh(mesh);
}

// After the first pack, 62 of the 64 slots are (0,0,0) padding. Packing again treats each one as
// degenerate, so the count stays a multiple of 64 but grows past 64. Only the two real triangles
// survive in the multiset.
TEST(MeshletPacking, RepackingTreatsPaddingAsDegenerate) {
    MeshAsset* mesh = make_mesh({{0, 1, 2, 1, 3, 2}}, 4);
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(pack_mesh_meshlets(*mesh));
    EXPECT_EQ(mesh->indices.size(), 192u);
    ASSERT_TRUE(pack_mesh_meshlets(*mesh));
    // The two triangles fill one meshlet, closed by the first padding slot, and
    // every further padding slot writes a meshlet of its own.
    EXPECT_EQ(mesh->subMeshes[0].triangleCount % 64, 0u);
    EXPECT_GT(mesh->subMeshes[0].triangleCount, 64u);
    EXPECT_EQ(triangles_of(mesh->indices, 0, mesh->subMeshes[0].triangleCount),
              triangles_of(std::vector<uint32_t>{0, 1, 2, 1, 3, 2}));
    free_mesh(mesh);
}

// The grid has 40401 vertices and 80000 triangles. An unchanged linear-allocator offset shows the
// scratch came from elsewhere. The upper bound allows at most 10000 slots of padding.
TEST(MeshletPacking, LargeGridUsesTheProcessAllocatorAndKeepsTriangles) {
    // 2 x 200 x 200 = 80000 triangles: above the linear-allocator threshold.
    const uint32_t n = 200;
    std::vector<uint32_t> source;
    for (uint32_t y = 0; y < n; ++y) {
        for (uint32_t x = 0; x < n; ++x) {
            const uint32_t a = y * (n + 1) + x, b = a + 1, c = a + (n + 1), d = c + 1;
            source.insert(source.end(), {a, b, c, b, d, c});
        }
    }
    MeshAsset* mesh = make_mesh({source}, (n + 1) * (n + 1));
    ASSERT_NE(mesh, nullptr);
    const uint64_t linearBefore = memory_globals::thread_linear_allocator()->offset();
    ASSERT_TRUE(pack_mesh_meshlets(*mesh));
    EXPECT_EQ(memory_globals::thread_linear_allocator()->offset(), linearBefore);
    const uint32_t slots = mesh->subMeshes[0].triangleCount;
    EXPECT_EQ(slots % 64, 0u);
    EXPECT_GE(slots, 80000u);
    EXPECT_LT(slots, 80000u + 80000u / 8u);  // the walk keeps meshlets nearly full
    EXPECT_EQ(triangles_of(mesh->indices, 0, slots), triangles_of(source));
    // No meshlet has more than 256 distinct vertices.
    for (uint32_t m = 0; m < slots / 64; ++m) {
        std::set<uint32_t> distinct(mesh->indices.data() + 192 * m, mesh->indices.data() + 192 * (m + 1));
        EXPECT_LE(distinct.size(), 256u);
    }
    free_mesh(mesh);
}

TEST(MeshletPacking, ManyDistinctVerticesWalkOutsideTheLinearAllocator) {
    // 90000 separate triangles: 270000 distinct vertices, above the walk's threshold.
    const uint32_t n = 90000;
    std::vector<uint32_t> source(3 * n);
    for (uint32_t i = 0; i < 3 * n; ++i) source[i] = i;
    MeshAsset* mesh = make_mesh({source}, 3 * n);
    ASSERT_NE(mesh, nullptr);
    const uint32_t linearBefore = memory_globals::thread_linear_allocator()->offset();
    ASSERT_TRUE(pack_mesh_meshlets(*mesh));
    EXPECT_EQ(memory_globals::thread_linear_allocator()->offset(), linearBefore);
    // Unconnected triangles still fill whole meshlets of 64.
    EXPECT_EQ(mesh->subMeshes[0].triangleCount, (n + 63) / 64 * 64);
    EXPECT_EQ(triangles_of(mesh->indices, 0, mesh->subMeshes[0].triangleCount), triangles_of(source));
    free_mesh(mesh);
}

}  // namespace
}  // namespace qel
