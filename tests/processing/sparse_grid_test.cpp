/*
 * Tests sparse grids, the voxel octree built from them and the asset loader that turns a grid file
 * into an octree. GridBuilder fills a SparseGrid cell by cell. The grid's bytes come from
 * append_sparse_grid or write_sparse_grid, and read_sparse_grid brings them back.
 * build_voxel_octree turns a grid into nodes and one voxel per cell, and repack_octree_nodes then
 * lays each node's children out side by side. The loader runs the same chain on a file and leaves
 * a Ready record holding the repacked octree, or a Failed record with InvalidData or UriNotFound.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asset_db_fixture.h"
#include "core/bits.h"
#include "core/memory_globals.h"
#include "image_fixtures.h"
#include "processing/sparse_grid.h"
#include "processing/sparse_grid_loader.h"
#include "processing/voxel_octree.h"
#include "sparse_grid_fixtures.h"
#include "support/recording_logger.h"

namespace qel {
namespace {

using test::GridBuilder;

TEST(SparseGrid, DecodesCellsAndBounds) {
    GridBuilder b;
    b.cell(2, 3, 1, 2).cell(0, 0, 0, 0).cell(1, 1, 0, 1);
    // Level 2, (3, 1, 2): octants (x1 y0 z1) = 5 then (x1 y1 z0) = 6.
    EXPECT_EQ(b.grid.cellCodes[0], (5ull << 45) | (6ull << 42));
    // decode_cell reverses the code: each level's octant gives one bit of x, y and z, so 5 then 6
    // give x = 11b = 3, y = 01b = 1, z = 10b = 2.
    const SparseGridCell c = b.grid.decode_cell(0);
    EXPECT_EQ(c.x, 3u);
    EXPECT_EQ(c.y, 1u);
    EXPECT_EQ(c.z, 2u);
    EXPECT_EQ(c.level, 2u);
    float3 centre;
    float size;
    b.grid.cell_bounds(0, centre, size);
    // Root size 8 halves per level: 8 / 2² = 2. The centre is center − rootSize/2 + (coordinate +
    // 0.5) × size, e.g. x = 1 − 4 + 3.5 × 2 = 4.
    EXPECT_EQ(size, 2.0f);
    EXPECT_EQ(centre.x, 1.0f - 4.0f + 3.5f * 2.0f);
    EXPECT_EQ(centre.y, 2.0f - 4.0f + 1.5f * 2.0f);
    EXPECT_EQ(centre.z, 3.0f - 4.0f + 2.5f * 2.0f);
    b.grid.cell_bounds(1, centre, size);
    EXPECT_EQ(size, 8.0f);
    EXPECT_EQ(centre.x, 1.0f);
}

TEST(SparseGrid, CornerLookupSharesCorners) {
    GridBuilder single;
    single.cell(0, 0, 0, 0);
    Vector<uint32_t> lookup(memory_globals::system_allocator());
    uint32_t distinct = 0;
    ASSERT_TRUE(single.grid.build_cell_lookup(lookup, distinct));
    // A lone cell's 8 corners are all distinct and keep their own numbers.
    EXPECT_EQ(distinct, 8u);
    for (uint32_t j = 0; j < 8; ++j) EXPECT_EQ(lookup[j], j);  // corner order is ascending x, y, z

    GridBuilder pair;
    pair.cell(1, 0, 0, 0).cell(1, 1, 0, 0);  // sharing the face x = 1
    ASSERT_TRUE(pair.grid.build_cell_lookup(lookup, distinct));
    // The x = 1 face brings 4 shared corners, so 16 corner slots map to 12 distinct ids and the
    // second cell's last corner gets the highest, 11.
    EXPECT_EQ(distinct, 12u);
    ASSERT_EQ(lookup.size(), 16u);
    // Corner (1, dy, dz) of the first cell is corner (0, dy, dz) of the second.
    for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(lookup[4 + j], lookup[8 + j]);
    EXPECT_EQ(lookup[15], 11u);

    GridBuilder mixed;
    mixed.cell(1, 0, 0, 0).cell(2, 2, 0, 0);  // a small cell touching the big one's face
    ASSERT_TRUE(mixed.grid.build_cell_lookup(lookup, distinct));
    // The small cell spans x 1/2..3/4 and y, z 0..1/4, so only its corner 0 at (1/2, 0, 0) matches
    // a corner of the big cell (its corner 4). The small cell's other face corners lie inside the
    // big face and are not shared.
    EXPECT_EQ(distinct, 15u);  // one corner in common
    EXPECT_EQ(lookup[4], lookup[8]);
}

TEST(SparseGrid, CellColourIsClamped) {
    GridBuilder b(1);
    b.cell(0, 0, 0, 0, float3(10.0f, -10.0f, 0.0f));
    // Degree 1 along +z: x and y overshoot from the DC of ±10 and are clamped to 1 and 0. z has a
    // zero DC and only x-valued higher coefficients, so it stays at the 0.5 offset.
    const float3 c = b.grid.evaluate_cell_color(0, float3(0, 0, 1));
    EXPECT_EQ(c.x, 1.0f);
    EXPECT_EQ(c.y, 0.0f);
    EXPECT_NEAR(c.z, 0.5f, 1e-6f);
}

TEST(SparseGrid, SerialisedFormRoundTrips) {
    GridBuilder b(1);
    b.cell(1, 0, 0, 0).cell(1, 1, 0, 0).corners(12);
    const std::vector<uint8_t> bytes = b.bytes();
    // 40 bytes of header and counts, 2 codes of 8 bytes, 2 level bytes, 12 corner floats and 8
    // coefficient triplets (2 cells × 4 for degree 1).
    ASSERT_EQ(bytes.size(), 40u + 8u * 2 + 2 + 4u * 12 + 12u * 8);
    EXPECT_EQ(bytes.size(), sparse_grid_serialized_size(b.grid));
    uint32_t word;
    std::memcpy(&word, bytes.data() + 16, 4);
    EXPECT_EQ(word, 77u);  // gridParameter
    std::memcpy(&word, bytes.data() + 24, 4);
    EXPECT_EQ(word, 2u);  // N
    // The levels count follows the 4-byte codes count at 24 and the 16 bytes of the two codes: 28
    // + 16 = 44.
    std::memcpy(&word, bytes.data() + 28 + 16, 4);
    EXPECT_EQ(word, 2u);  // M

    std::vector<uint8_t> fixed(bytes.size());
    uint32_t cursor = 0;
    // Writing into a buffer of exactly the right size must fill it to the end and match the
    // appended bytes.
    ASSERT_TRUE(write_sparse_grid(BinaryBuffer{static_cast<uint32_t>(fixed.size()), fixed.data()}, cursor, b.grid));
    EXPECT_EQ(cursor, fixed.size());
    EXPECT_EQ(fixed, bytes);

    SparseGrid back(memory_globals::system_allocator());
    cursor = 0;
    ASSERT_TRUE(read_sparse_grid(BinaryBuffer{static_cast<uint32_t>(fixed.size()), fixed.data()}, cursor, back));
    EXPECT_EQ(back.shDegree, 1u);
    EXPECT_EQ(back.center.z, 3.0f);
    EXPECT_EQ(back.rootSize, 8.0f);
    EXPECT_EQ(back.gridParameter, 77u);
    ASSERT_EQ(back.cellCodes.size(), 2u);
    EXPECT_EQ(back.cellCodes[1], b.grid.cellCodes[1]);
    EXPECT_EQ(back.cornerValues.size(), 12u);
    ASSERT_EQ(back.shCoefficients.size(), 8u);
    EXPECT_EQ(back.shCoefficients[5].x, b.grid.shCoefficients[5].x);
    EXPECT_TRUE(back.is_consistent());
}

TEST(SparseGrid, EmptyGridFillsItsFortyBytesWithoutMessages) {
    GridBuilder b;
    // The 0xEE fill shows whether any of the 40 bytes was left unwritten.
    std::vector<uint8_t> fixed(40, 0xEE);
    uint32_t cursor = 0;
    test::ScopedRecordingLogger log;
    ASSERT_TRUE(write_sparse_grid(BinaryBuffer{40, fixed.data()}, cursor, b.grid));
    EXPECT_EQ(cursor, 40u);
    EXPECT_EQ(fixed, b.bytes());
    SparseGrid back(memory_globals::system_allocator());
    ASSERT_TRUE(back.cornerValues.push_back(1.0f));  // replaced by the empty array read
    cursor = 0;
    // A read starting from a grid that already holds data must leave it with the file's empty
    // arrays.
    ASSERT_TRUE(read_sparse_grid(BinaryBuffer{40, fixed.data()}, cursor, back));
    EXPECT_EQ(cursor, 40u);
    EXPECT_EQ(back.cornerValues.size(), 0u);
    EXPECT_EQ(back.gridParameter, 77u);
    EXPECT_EQ(log->size(), 0u);
    // One byte short is still refused, at the last count.
    cursor = 0;
    // With 39 bytes the last count's 4 bytes no longer fit, so the bound check fails and logs its
    // condition.
    EXPECT_FALSE(read_sparse_grid(BinaryBuffer{39, fixed.data()}, cursor, back));
    EXPECT_TRUE(log->contains("offset < mBuff.size && sizeof(uint32_t) <= (mBuff.size - offset)"));
}

TEST(SparseGrid, ConsistencyRules) {
    struct Case {
        const char* name;
        void (*breakIt)(SparseGrid&);
    } cases[] = {
        {"levels fewer than codes", [](SparseGrid& g) { g.cellLevels.shrink(1); }},
        {"too few coefficients", [](SparseGrid& g) { g.shCoefficients.shrink(1); }},
        {"level above 16", [](SparseGrid& g) { g.cellLevels[0] = 17; }},
        {"degree above 3", [](SparseGrid& g) { g.shDegree = 4; }},
    };
    // Each case starts from a consistent two-cell grid and breaks exactly one rule, so a pass
    // proves that rule alone is checked.
    for (const Case& c : cases) {
        GridBuilder b;
        b.cell(1, 0, 0, 0).cell(1, 1, 0, 0).corners(12);
        EXPECT_TRUE(b.grid.is_consistent());
        c.breakIt(b.grid);
        EXPECT_FALSE(b.grid.is_consistent()) << c.name;
    }
}

TEST(VoxelOctree, RecordLayouts) {
    // A node is 8 bytes; a voxel is 8 corner bytes plus 16 triplets of 2-byte halves: 8 + 96 =
    // 104.
    EXPECT_EQ(sizeof(VoxelOctreeNode), 8u);
    EXPECT_EQ(sizeof(VoxelData), 104u);
    // Corner bytes first, then sixteen triplets of halves from byte 8.
    VoxelData v;
    v.set_corner(5, 0xAB);
    v.set_sh(15, half3{1, 2, 3});
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&v);
    EXPECT_EQ(bytes[5], 0xAB);
    uint16_t last[3];
    std::memcpy(last, bytes + 8 + 6 * 15, 6);
    EXPECT_EQ(last[0], 1);
    EXPECT_EQ(last[1], 2);
    EXPECT_EQ(last[2], 3);
}

struct Built {
    explicit Built(const SparseGrid& grid) : octree(memory_globals::system_allocator()) {
        ok = build_voxel_octree(grid, octree);
    }
    VoxelOctree octree;
    bool ok;
};

TEST(VoxelOctree, EmptyGridKeepsTheRootOnly) {
    GridBuilder b;
    Built t(b.grid);
    ASSERT_TRUE(t.ok);
    // Before repacking the empty tree holds the root and one block of 8 child slots; repacking
    // drops the unused slots.
    EXPECT_EQ(t.octree.nodes.size(), 9u);
    // With no corner values the range stays at its starting ±float max.
    EXPECT_EQ(t.octree.valueMin, 3.4028235e38f);
    EXPECT_EQ(t.octree.valueMax, -3.4028235e38f);
    ASSERT_TRUE(repack_octree_nodes(t.octree));
    ASSERT_EQ(t.octree.nodes.size(), 1u);
    EXPECT_EQ(t.octree.nodes[0].link, 2u);  // first child 1, not a leaf
    EXPECT_EQ(t.octree.nodes[0].data, 0u);
    EXPECT_EQ(t.octree.voxels.size(), 0u);
    EXPECT_EQ(t.octree.gridParameter, 77u);
    EXPECT_EQ(t.octree.rootSize, 8.0f);
}

TEST(VoxelOctree, RootCellBecomesALeaf) {
    GridBuilder b(1);
    b.cell(0, 0, 0, 0, float3(0.5f, 1.00048828125f, 2.0f)).corners(8);  // G halfway between two halves
    b.grid.cornerValues[7] = 14.0f;  // range 0 .. 14
    Built t(b.grid);
    ASSERT_TRUE(t.ok);
    // Link 3 against the empty root's 2 marks the root itself as a leaf whose data is voxel 0.
    EXPECT_EQ(t.octree.nodes[0].link, 3u);
    EXPECT_EQ(t.octree.nodes[0].data, 0u);
    ASSERT_EQ(t.octree.voxels.size(), 1u);
    const VoxelData& v = t.octree.voxels[0];
    EXPECT_EQ(v.corner(0), 0);
    // Corners 0..6 hold 0..6 and corner 7 holds 14, so corner j quantises to 255 × j / 14
    // truncated: corner 1 gives 18, corner 7 gives 255.
    EXPECT_EQ(v.corner(1), static_cast<uint8_t>(255.0f * (1.0f / 14.0f)));
    EXPECT_EQ(v.corner(7), 255);
    EXPECT_EQ(v.sh(0).x, 0x3800);
    // 1.00048828125 lies exactly between the halves 1.0 and 1.0009765625, and rounding picks the
    // even one, 1.0.
    EXPECT_EQ(v.sh(0).y, 0x3C00);  // the tie goes to the even half
    EXPECT_EQ(v.sh(0).z, 0x4000);
    EXPECT_NE(v.sh(3).x, 0);
    EXPECT_EQ(v.sh(4).x, 0);  // beyond degree 1
    ASSERT_TRUE(repack_octree_nodes(t.octree));
    EXPECT_EQ(t.octree.nodes.size(), 1u);
}

TEST(VoxelOctree, EqualCornerValuesQuantiseToZero) {
    GridBuilder b;
    b.cell(0, 0, 0, 0);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(b.grid.cornerValues.push_back(3.0f));
    Built t(b.grid);
    ASSERT_EQ(t.octree.voxels.size(), 1u);
    // A zero range must give 0 for every corner rather than a division by zero.
    for (uint32_t j = 0; j < 8; ++j) EXPECT_EQ(t.octree.voxels[0].corner(j), 0);
}

struct ConflictCase {
    const char* name;
    std::vector<std::vector<uint32_t>> cells;  // level, x, y, z
    const char* message;
};

constexpr const char* kOverwrite = "Trying to overwrite an existing octree node.";
constexpr const char* kTraverse = "Trying to traverse a leaf node in the octree.";

class VoxelOctreeConflicts : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(VoxelOctreeConflicts, LaterCellIsSkippedWithItsMessage) {
    const ConflictCase c = GetParam();
    GridBuilder b;
    // 27 corner values cover the distinct corners these cells produce, so only the conflict can
    // make the build log anything.
    for (const auto& cell : c.cells) b.cell(cell[0], cell[1], cell[2], cell[3]);
    b.corners(27);
    test::ScopedRecordingLogger log;
    Built t(b.grid);
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ(log->lines[0].text, c.message);
    EXPECT_EQ(log->lines[0].tag, "Voxel Light Field");
    EXPECT_EQ(log->lines[0].level, LOG_ERROR);
    // Only the first cell gets a voxel; the conflicting one is dropped with a single error.
    ASSERT_EQ(t.octree.voxels.size(), 1u);
    // The first cell keeps voxel 0: a root leaf's index is not rewritten either.
    EXPECT_EQ(t.octree.nodes[0].is_leaf() ? t.octree.nodes[0].data : 0u, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, VoxelOctreeConflicts,
    ::testing::Values(
        ConflictCase{"same_cell_twice", {{1, 1, 0, 0}, {1, 1, 0, 0}}, kOverwrite},
        ConflictCase{"finer_below_leaf", {{1, 0, 0, 0}, {2, 1, 1, 1}}, kTraverse},
        ConflictCase{"coarser_over_finer", {{2, 1, 1, 1}, {1, 0, 0, 0}}, kOverwrite},
        ConflictCase{"finer_below_root_leaf", {{0, 0, 0, 0}, {1, 1, 1, 1}}, kTraverse}),
    [](const ::testing::TestParamInfo<ConflictCase>& info) { return std::string(info.param.name); });

TEST(VoxelOctree, RepackMakesChildrenContiguous) {
    // Level-1 cells in children 0, 3 (x1 y1 z0) and 5 (x1 y0 z1), given out of order.
    GridBuilder b;
    b.cell(1, 1, 0, 1).cell(1, 0, 0, 0).cell(1, 1, 1, 0).corners(27);
    Built t(b.grid);
    ASSERT_TRUE(t.ok);
    // Child bits use x as the low bit, the reverse of the cell code's octant: x1 y1 z0 is child 3,
    // x1 y0 z1 is child 5, giving bits 0, 3 and 5.
    EXPECT_EQ(t.octree.nodes[0].data, 0b101001u);
    ASSERT_TRUE(repack_octree_nodes(t.octree));
    ASSERT_EQ(t.octree.nodes.size(), 4u);
    const VoxelOctreeNode root = t.octree.nodes[0];
    EXPECT_EQ(root.first_child(), 1u);
    // A child's node is first_child plus the number of set bits below its own: 1 +
    // popcount(0b01001) = 3.
    const uint32_t child5 = root.first_child() + popcount32(root.data & ((1u << 5) - 1u));
    EXPECT_EQ(child5, 3u);
    EXPECT_TRUE(t.octree.nodes[child5].is_leaf());
    EXPECT_EQ(t.octree.nodes[child5].data, 0u);  // the first cell's voxel
    // Voxels are numbered in the order the cells were given, so child 0 holds voxel 1 and child 3
    // voxel 2.
    EXPECT_EQ(t.octree.nodes[1].data, 1u);
    EXPECT_EQ(t.octree.nodes[2].data, 2u);
}

TEST(VoxelOctree, RepackStoresChildBlocksDepthFirst) {
    GridBuilder b;
    b.cell(2, 0, 0, 0).cell(2, 1, 1, 1).cell(1, 1, 0, 0).cell(2, 0, 0, 2).corners(64);
    Built t(b.grid);
    ASSERT_TRUE(t.ok);
    ASSERT_TRUE(repack_octree_nodes(t.octree));
    const Vector<VoxelOctreeNode>& n = t.octree.nodes;
    // Root children: k0 (interior), k1 (leaf), k4 (interior) at 1, 2, 3; then k0's
    // two children at 4, 5; then k4's one child at 6.
    ASSERT_EQ(n.size(), 7u);
    // The level-2 cells (0,0,0) and (1,1,1) fall in root child 0, the level-1 cell in child 1 and
    // the level-2 cell (0,0,2) in child 4: bits 0, 1 and 4.
    EXPECT_EQ(n[0].data, 0b10011u);
    EXPECT_FALSE(n[1].is_leaf());
    EXPECT_TRUE(n[2].is_leaf());
    EXPECT_EQ(n[2].data, 2u);
    EXPECT_EQ(n[1].first_child(), 4u);
    EXPECT_EQ(n[4].data, 0u);
    EXPECT_EQ(n[5].data, 1u);
    EXPECT_EQ(n[3].first_child(), 6u);
    EXPECT_EQ(n[6].data, 3u);
}

TEST(VoxelOctree, TooFewCornerValuesAreRefused) {
    GridBuilder b;
    b.cell(1, 0, 0, 0).cell(1, 1, 0, 0).corners(11);  // 12 distinct corners
    test::ScopedRecordingLogger log;
    Built t(b.grid);
    // The two cells need 12 distinct corner values but only 11 are given, so the build fails.
    EXPECT_FALSE(t.ok);
}

class SparseGridAsset : public test::AssetDbTest {
protected:
    void SetUp() override {
        AssetDbTest::SetUp();
        register_sparse_grid_loader(db());
    }
    AssetRef load(const std::string& path) {
        // Loads the path as a sparse grid and returns the record's reference, which each test
        // releases.
        return db().acquire(path.c_str(), EAssetType::SparseGrid, -1, AssetParams{}, 0, true);
    }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = test::temp_path(name);
        FILE* f = std::fopen(path.c_str(), "wb");
        // An empty byte list still leaves an empty file on disk.
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
};

TEST_F(SparseGridAsset, LoadsAsARepackedOctree) {
    GridBuilder b(2);
    b.cell(1, 0, 0, 0).cell(1, 1, 0, 0).corners(12);
    const AssetRef ref = load(write("grid.bin", b.bytes()));
    const AssetRecord* record = db().find_record(ref);
    ASSERT_EQ(record->status, EAssetStatus::Ready);
    EXPECT_EQ(record->params.size, 8u);
    const VoxelOctree* octree = static_cast<const VoxelOctree*>(record->params.data);
    ASSERT_NE(octree, nullptr);
    EXPECT_EQ(octree->voxels.size(), 2u);
    EXPECT_EQ(octree->nodes.size(), 3u);
    // Corner values count from 0, so 12 values give a maximum of 11.
    EXPECT_EQ(octree->valueMax, 11.0f);
    db().release(ref, true);
}

TEST_F(SparseGridAsset, EmptyFileOfFortyBytes) {
    GridBuilder b;
    const std::vector<uint8_t> bytes = b.bytes();
    ASSERT_EQ(bytes.size(), 40u);
    // A valid file: its empty trailing arrays raise no bound-check message.
    test::ScopedRecordingLogger log;
    const AssetRef ref = load(write("empty_grid.bin", bytes));
    EXPECT_EQ(log->size(), 0u);
    ASSERT_EQ(db().find_record(ref)->status, EAssetStatus::Ready);
    const VoxelOctree* octree = static_cast<const VoxelOctree*>(db().find_record(ref)->params.data);
    EXPECT_EQ(octree->nodes.size(), 1u);
    db().release(ref, true);
}

TEST_F(SparseGridAsset, TruncatedOrInconsistentFilesFailWithInvalidData) {
    GridBuilder b(1);
    b.cell(1, 0, 0, 0).cell(1, 1, 0, 0).corners(12);
    const std::vector<uint8_t> good = b.bytes();
    std::vector<std::vector<uint8_t>> bad;
    // Cuts that end inside the header, inside a count, inside the arrays, and one byte short of
    // the whole file.
    for (size_t keep : {size_t(1), size_t(20), size_t(30), size_t(44), size_t(50), good.size() - 1})
        bad.emplace_back(good.begin(), good.begin() + static_cast<long>(keep));
    // Counts that claim far more than the file holds.
    std::vector<uint8_t> hugeCount = good;
    const uint32_t huge = 0x40000000u;
    // The codes count at offset 24 now claims 2³⁰ codes.
    std::memcpy(hugeCount.data() + 24, &huge, 4);
    bad.push_back(hugeCount);
    // Levels count different from the codes count (and the file then misaligned).
    std::vector<uint8_t> levels = good;
    const uint32_t one = 1;
    std::memcpy(levels.data() + 28 + 16, &one, 4);
    bad.push_back(levels);
    GridBuilder fewCorners(1);
    fewCorners.cell(1, 0, 0, 0).cell(1, 1, 0, 0).corners(5);
    bad.push_back(fewCorners.bytes());
    GridBuilder deep;
    deep.cell(1, 0, 0, 0).corners(8);
    deep.grid.cellLevels[0] = 20;
    bad.push_back(deep.bytes());

    for (size_t i = 0; i < bad.size(); ++i) {
        test::ScopedRecordingLogger log;
        const AssetRef ref = load(write("bad_grid_" + std::to_string(i) + ".bin", bad[i]));
        const AssetRecord* record = db().find_record(ref);
        EXPECT_EQ(record->status, EAssetStatus::Failed) << i;
        EXPECT_EQ(record->result, EAssetResult::InvalidData) << i;
        // A failed load stores no octree.
        EXPECT_EQ(record->params.data, nullptr) << i;
        db().release(ref, true);
    }
}

TEST_F(SparseGridAsset, CellsDeeperThanTheTraceWalksAreRefusedByName) {
    GridBuilder b;
    b.cell(1, 0, 0, 0).cell(1, 1, 0, 0).corners(12);
    b.grid.cellLevels[1] = 17;
    test::ScopedRecordingLogger log;
    const AssetRef ref = load(write("deep_grid.bin", b.bytes()));
    EXPECT_EQ(db().find_record(ref)->result, EAssetResult::InvalidData);
    // Level 17 passes the reader but fails the level check, which names the cell and its level.
    EXPECT_TRUE(log->contains("Sparse grid cell 1 is at level 17; a light field holds at most 16 levels"));
    db().release(ref, true);
}

TEST_F(SparseGridAsset, MissingFileIsUriNotFound) {
    const AssetRef ref = load(test::temp_path("no_such_grid.bin"));
    EXPECT_EQ(db().find_record(ref)->result, EAssetResult::UriNotFound);
    db().release(ref, true);
}

}  // namespace
}  // namespace qel
