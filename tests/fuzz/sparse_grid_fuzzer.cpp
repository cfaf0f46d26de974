// Sparse-grid files: any bytes through the loader's steps (read, consistency
// check, octree build, repack).
#include <cstdint>

#include "core/memory_globals.h"
#include "fuzz/fuzz_engine.h"
#include "processing/sparse_grid.h"
#include "processing/voxel_octree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    if (size > 0xFFFFFFFFu) return 0;
    qel::Allocator* allocator = qel::memory_globals::system_allocator();
    qel::SparseGrid grid(allocator);
    // The cursor starts at the first byte, and the reader advances it through the buffer.
    uint32_t cursor = 0;
    qel::BinaryBuffer buffer{static_cast<uint32_t>(size), const_cast<uint8_t*>(data)};
    // The octree is only built from a grid that read and passed its consistency check.
    if (!qel::read_sparse_grid(buffer, cursor, grid) || !grid.is_consistent()) return 0;
    qel::VoxelOctree octree(allocator);
    // The repack only runs after a successful build. Both paths return 0, so only running the
    // steps matters.
    if (qel::build_voxel_octree(grid, octree) && !qel::repack_octree_nodes(octree)) return 0;
    return 0;
}
