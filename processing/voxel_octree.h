#pragma once
// The octree a voxel light field reaches the GPU as: 8-byte nodes and one
// 104-byte voxel per leaf, both read unchanged by the light-field programs.
#include <cstdint>

#include "core/allocator.h"
#include "core/math/types.h"
#include "core/vector.h"
#include "processing/gaussian_splat.h"
#include "processing/sparse_grid.h"
#include "shaders/shared/gpu_voxel_octree.h"

namespace qel {

// The trace walks as deep as a cell code reaches.
static_assert(kOctreeMaxDepth == kSparseGridMaxLevel, "the trace and the grid agree on the depth");

// The records are declared once with the trace program (GpuOctreeNode,
// GpuVoxel); these add the writer's accessors and nothing else.
struct VoxelOctreeNode : GpuOctreeNode {
    VoxelOctreeNode() : GpuOctreeNode{0, 0} {}
    VoxelOctreeNode(uint32_t link, uint32_t data) : GpuOctreeNode{link, data} {}

    bool is_leaf() const { return octree_is_leaf(link) != 0; }
    uint32_t first_child() const { return octree_first_child(link); }
    void set_first_child(uint32_t index) { link = (index << 1) | (link & 1u); }
};
static_assert(sizeof(VoxelOctreeNode) == sizeof(GpuOctreeNode), "VoxelOctreeNode adds no data");

struct VoxelData : GpuVoxel {
    VoxelData() : GpuVoxel{} {}

    // Corner j at offsets (j >> 2 & 1, j >> 1 & 1, j & 1).
    uint8_t corner(uint32_t j) const {
        return static_cast<uint8_t>(words[voxel_corner_word(j)] >> voxel_corner_shift(j));
    }
    void set_corner(uint32_t j, uint8_t value) {
        uint32_t& w = words[voxel_corner_word(j)];
        w = (w & ~(0xFFu << voxel_corner_shift(j))) | (uint32_t(value) << voxel_corner_shift(j));
    }
    // Harmonics coefficient i as three halves.
    half3 sh(uint32_t i) const {
        half3 h;
        uint16_t* c[3] = {&h.x, &h.y, &h.z};
        for (uint32_t ch = 0; ch < 3; ++ch)
            *c[ch] = static_cast<uint16_t>(words[voxel_half_word(i, ch)] >> voxel_half_shift(i, ch));
        return h;
    }
    void set_sh(uint32_t i, half3 value) {
        const uint16_t c[3] = {value.x, value.y, value.z};
        for (uint32_t ch = 0; ch < 3; ++ch) {
            uint32_t& w = words[voxel_half_word(i, ch)];
            w = (w & ~(0xFFFFu << voxel_half_shift(i, ch))) | (uint32_t(c[ch]) << voxel_half_shift(i, ch));
        }
    }
};
static_assert(sizeof(VoxelData) == sizeof(GpuVoxel), "VoxelData adds no data");

struct VoxelOctree {
    explicit VoxelOctree(Allocator* owner) : allocator(owner), nodes(owner), voxels(owner) {}

    Allocator* allocator;
    Vector<VoxelOctreeNode> nodes;  // node 0 is the root
    Vector<VoxelData> voxels;       // one per leaf, in grid cell order
    float valueMin = 3.4028235e38f;
    float valueMax = -3.4028235e38f;
    float rootSize = 0.0f;
    uint32_t gridParameter = 0;
    float3 center;
};

// Child k = bx + 2 by + 4 bz of the cell's coordinate bits at each level.
// Returns the node of the cell, or null when the path runs into a leaf or (with
// `*outOfMemory` set when given) when the nodes could not grow.
VoxelOctreeNode* insert_octree_node(Vector<VoxelOctreeNode>& nodes, uint32_t x, uint32_t y, uint32_t z,
                                    uint32_t level, bool* outOfMemory = nullptr);
VoxelData compute_voxel_data(const SparseGrid& grid, uint32_t cell, const Vector<uint32_t>& lookup, float valueMin,
                             float valueMax);
// Builds the octree of a grid (the grid is left as it is); false when the grid's
// corner values do not cover its corners, or (with `*outOfMemory` set when
// given) when its storage could not be had.
bool build_voxel_octree(const SparseGrid& grid, VoxelOctree& octree, bool* outOfMemory = nullptr);
// Drops the empty child slots: each interior node's children become contiguous
// in ascending k, child blocks in depth-first order. False, with the octree
// unchanged, when the repacked copy could not be had.
[[nodiscard]] bool repack_octree_nodes(VoxelOctree& octree);
// False when newNodes could not grow.
[[nodiscard]] bool repack_octree_node(Vector<VoxelOctreeNode>& newNodes, const Vector<VoxelOctreeNode>& oldNodes,
                                      uint32_t oldIndex, uint32_t newIndex);

void destroy_voxel_octree(VoxelOctree* octree);

}  // namespace qel
