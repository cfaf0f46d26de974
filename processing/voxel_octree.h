#pragma once
// The octree a voxel light field reaches the GPU as: 8-byte nodes and one
// 104-byte voxel per leaf, both read unchanged by the light-field programs.
#include <cstdint>

#include "core/allocator.h"
#include "core/math/types.h"
#include "core/vector.h"
#include "processing/gaussian_splat.h"
#include "processing/sparse_grid.h"

namespace qel {

struct VoxelOctreeNode {
    uint32_t link = 0;  // bit 0: leaf; bits 1-31: index of the first child
    uint32_t data = 0;  // interior: child mask; leaf: voxel index

    bool is_leaf() const { return (link & 1u) != 0; }
    uint32_t first_child() const { return link >> 1; }
    void set_first_child(uint32_t index) { link = (index << 1) | (link & 1u); }
};
static_assert(sizeof(VoxelOctreeNode) == 8, "VoxelOctreeNode is a GPU record of 8 bytes");

struct VoxelData {
    uint8_t cornerValues[8] = {};  // corner j at offsets (j >> 2 & 1, j >> 1 & 1, j & 1)
    half3 sh[kMaxShCoefficients];
};
static_assert(sizeof(VoxelData) == 104, "VoxelData is a GPU record of 104 bytes");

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
// Returns the node of the cell, or null when the path runs into a leaf.
VoxelOctreeNode* insert_octree_node(Vector<VoxelOctreeNode>& nodes, uint32_t x, uint32_t y, uint32_t z,
                                    uint32_t level);
VoxelData compute_voxel_data(const SparseGrid& grid, uint32_t cell, const Vector<uint32_t>& lookup, float valueMin,
                             float valueMax);
// Builds the octree of a grid (the grid is left as it is); false when the grid's
// corner values do not cover its corners.
bool build_voxel_octree(const SparseGrid& grid, VoxelOctree& octree);
// Drops the empty child slots: each interior node's children become contiguous
// in ascending k, child blocks in depth-first order.
void repack_octree_nodes(VoxelOctree& octree);
void repack_octree_node(Vector<VoxelOctreeNode>& newNodes, const Vector<VoxelOctreeNode>& oldNodes, uint32_t oldIndex,
                        uint32_t newIndex);

void destroy_voxel_octree(VoxelOctree* octree);

}  // namespace qel
