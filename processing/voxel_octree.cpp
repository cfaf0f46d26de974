/*
 * Turns a sparse grid into the GPU octree. First a root with one block of eight children is made.
 * Then each grid cell is inserted by walking its coordinate bits from the top, adding eight-child
 * blocks on demand, and the node it reaches becomes a leaf that indexes a voxel. The voxel holds
 * the cell's corner values as bytes scaled between the grid's minimum and maximum, and its
 * harmonics as halves. In an interior node the data's low 8 bits mark which child slots are used.
 * repack_octree_nodes can later compact each block down to those slots.
 */
#include "processing/voxel_octree.h"

#include <cstring>

#include "core/bits.h"
#include "core/log.h"
#include "processing/vertex_packing.h"
#include "processing/spherical_harmonics.h"

namespace qel {

namespace {
constexpr const char* kTag = "Voxel Light Field";

// Truncates, so a value at the maximum gives 255. Example: with range 0 to 2, the value 1 gives
// 0.5, which becomes 127.
uint8_t quantize_corner(float v, float valueMin, float valueMax) {
    float q = (v - valueMin) / (valueMax - valueMin);
    if (!(q >= 0.0f)) q = 0.0f;  // NaN (all values equal) as well
    if (q > 1.0f) q = 1.0f;
    return static_cast<uint8_t>(static_cast<uint32_t>(255.0f * q));
}

// The resize may move the storage, so insert_octree_node keeps indices across this call, not
// pointers. The leaf bit of the parent's link is kept.
[[nodiscard]] bool append_children(Vector<VoxelOctreeNode>& nodes, uint32_t parent) {
    const uint32_t first = nodes.size();
    if (!nodes.resize(first + 8)) return false;
    nodes[parent].set_first_child(first);
    return true;
}
}  // namespace

VoxelOctreeNode* insert_octree_node(Vector<VoxelOctreeNode>& nodes, uint32_t x, uint32_t y, uint32_t z,
                                    uint32_t level, bool* outOfMemory) {
    if (nodes.size() == 0) return nullptr;
    uint32_t current = 0;
    if (level == 0) return &nodes[0];
    // A leaf's data is its voxel index, never a child mask.
    if (nodes[0].is_leaf()) {
        QEL_LOG_ERROR(kTag, "Trying to traverse a leaf node in the octree.");
        return nullptr;
    }
    for (uint32_t i = 0; i < level; ++i) {
        const uint32_t s = level - 1 - i;
        // Example: x = 5, y = 2, z = 0 at level 3 takes children 1, 2 and then 1.
        const uint32_t k = ((x >> s) & 1u) + 2u * ((y >> s) & 1u) + 4u * ((z >> s) & 1u);
        // The bit is set before the descent, so it stays set even if a later step fails.
        nodes[current].data |= 1u << k;
        const uint32_t child = nodes[current].first_child() + k;
        if (child >= nodes.size()) return nullptr;
        current = child;
        // The cell's own node gets no child block; the caller turns it into a leaf.
        if (i + 1 == level) break;
        if (nodes[current].is_leaf()) {
            QEL_LOG_ERROR(kTag, "Trying to traverse a leaf node in the octree.");
            return nullptr;
        }
        // A link below 2 means first child 0. That is the root, never a child, so the node has no
        // block yet.
        if (nodes[current].link < 2 && !append_children(nodes, current)) {
            if (outOfMemory) *outOfMemory = true;
            return nullptr;
        }
    }
    return &nodes[current];
}

VoxelData compute_voxel_data(const SparseGrid& grid, uint32_t cell, const Vector<uint32_t>& lookup, float valueMin,
                             float valueMax) {
    VoxelData voxel;  // all zero
    for (uint32_t j = 0; j < 8; ++j) {
        // The lookup holds eight corner indices per cell. An index with no value leaves that
        // corner's byte 0.
        const uint32_t corner = lookup[8 * cell + j];
        if (corner < grid.cornerValues.size())
            voxel.set_corner(j, quantize_corner(grid.cornerValues[corner], valueMin, valueMax));
    }
    const uint32_t degree = grid.shDegree > kSparseGridMaxDegree ? kSparseGridMaxDegree : grid.shDegree;
    const uint32_t count = sh_coefficient_count(degree);
    for (uint32_t c = 0; c < count; ++c) {
        // The index is 64-bit so cell * count cannot wrap. Coefficients past the list's end stay
        // zero.
        const uint64_t at = uint64_t(cell) * count + c;
        if (at >= grid.shCoefficients.size()) break;
        const float3 v = grid.shCoefficients[static_cast<uint32_t>(at)];
        voxel.set_sh(c, half3{float_to_half_nearest_even(v.x), float_to_half_nearest_even(v.y),
                              float_to_half_nearest_even(v.z)});
    }
    return voxel;
}

bool build_voxel_octree(const SparseGrid& grid, VoxelOctree& octree, bool* outOfMemory) {
    const uint32_t n = grid.cellCodes.size();
    uint32_t reserve = n;
    // The estimate is n + n/8 + n/64 + n/512 + n/4096. Example: n = 4096 gives 4681 nodes.
    for (uint32_t divisor = 8; divisor < 8192; divisor *= 8) reserve += n / divisor;
    // Estimates only: the lists still grow (checked) past them.
    (void)octree.nodes.reserve(reserve);
    (void)octree.voxels.reserve(n);
    octree.center = grid.center;
    octree.rootSize = grid.rootSize;
    octree.gridParameter = grid.gridParameter;

    Vector<uint32_t> lookup(grid.allocator);
    uint32_t distinct = 0;
    if (!grid.build_cell_lookup(lookup, distinct)) {
        if (outOfMemory) *outOfMemory = true;
        return false;
    }
    // This failure does not set *outOfMemory, so callers can tell it apart from a memory failure.
    if (distinct > grid.cornerValues.size()) {
        QEL_LOG_ERROR(kTag, "Sparse grid has %u distinct corners but %u corner values.", distinct,
                      grid.cornerValues.size());
        return false;
    }
    // These start at the float extremes so that the first value replaces both. With no corner
    // values they stay that way.
    octree.valueMin = 3.4028235e38f;
    octree.valueMax = -3.4028235e38f;
    for (float v : grid.cornerValues) {
        octree.valueMin = v < octree.valueMin ? v : octree.valueMin;
        octree.valueMax = v > octree.valueMax ? v : octree.valueMax;
    }

    bool starved = false;
    if (!octree.nodes.resize(1)) {
        starved = true;
    } else {
        octree.nodes[0] = VoxelOctreeNode{};
        starved = !append_children(octree.nodes, 0);
    }

    // Insertion stops at the first memory failure; insert_octree_node reports one through starved.
    for (uint32_t j = 0; j < n && !starved; ++j) {
        const SparseGridCell cell = grid.decode_cell(j);
        VoxelOctreeNode* node = insert_octree_node(octree.nodes, cell.x, cell.y, cell.z, cell.level, &starved);
        if (!node) continue;
        // A leaf, or a node that already has children marked, belongs to an earlier cell, so this
        // cell gets no voxel.
        if (node->is_leaf() || node->data != 0) {
            QEL_LOG_ERROR(kTag, "Trying to overwrite an existing octree node.");
            continue;
        }
        if (!octree.voxels.push_back(compute_voxel_data(grid, j, lookup, octree.valueMin, octree.valueMax))) {
            starved = true;
            break;
        }
        node->link |= 1u;
        // The data becomes the voxel's index, so voxels follow the order of the accepted cells.
        node->data = octree.voxels.size() - 1u;
    }
    if (starved) {
        if (outOfMemory) *outOfMemory = true;
        return false;
    }
    return true;
}

// a is the old index and b the new index of a node that has already been copied. Example: mask
// 0b00100101 places children 0, 2 and 5 at f, f+1 and f+2.
bool repack_octree_node(Vector<VoxelOctreeNode>& newNodes, const Vector<VoxelOctreeNode>& oldNodes, uint32_t a,
                        uint32_t b) {
    const VoxelOctreeNode old = oldNodes[a];
    // Leaves keep their voxel index and need no block.
    if (old.is_leaf()) return true;
    const uint32_t mask = old.data & 0xFFu;
    const uint32_t f = newNodes.size();
    if (!newNodes.resize(f + popcount32(mask))) return false;
    newNodes[b].set_first_child(f);
    uint32_t rank = 0;
    // All present children are copied before any recursion, so the block is whole before
    // grandchildren are appended after it. Until their own call rewrites them, the copies still
    // link to old indices.
    for (uint32_t k = 0; k < 8; ++k) {
        if (!(mask & (1u << k))) continue;
        newNodes[f + rank] = oldNodes[old.first_child() + k];
        ++rank;
    }
    rank = 0;
    for (uint32_t k = 0; k < 8; ++k) {
        if (!(mask & (1u << k))) continue;
        if (!repack_octree_node(newNodes, oldNodes, old.first_child() + k, f + rank)) return false;
        ++rank;
    }
    return true;
}

bool repack_octree_nodes(VoxelOctree& octree) {
    if (octree.nodes.size() == 0) return true;
    Vector<VoxelOctreeNode> repacked(octree.allocator);
    // The old count is room enough for a tree the builder made.
    if (!repacked.reserve(octree.nodes.size()) || !repacked.push_back(octree.nodes[0]) ||
        !repack_octree_node(repacked, octree.nodes, 0, 0) || !octree.nodes.resize(repacked.size())) {
        return false;
    }
    // After the resize, the compacted nodes are copied over the list in place.
    std::memcpy(static_cast<void*>(octree.nodes.data()), repacked.data(), repacked.size() * sizeof(VoxelOctreeNode));
    return true;
}

void destroy_voxel_octree(VoxelOctree* octree) {
    // The octree is freed through its own allocator; null is ignored.
    if (octree) octree->allocator->make_delete(octree);
}

}  // namespace qel
