/*
 * Turns a sparse-grid file into a voxel octree through three asset steps that pass their object in
 * record->params.data. load_sparse_grid reads the file into a temporary block, parses it into a
 * SparseGrid and checks it. convert_sparse_grid_to_octree replaces that grid with a VoxelOctree.
 * repack_octree rearranges the octree's nodes in place. A step that fails frees what it holds and
 * clears the record, and unload_sparse_grid frees the octree of a loaded asset.
 */
#include "processing/sparse_grid_loader.h"

#include "asset_db/asset_db.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "processing/sparse_grid.h"
#include "processing/voxel_octree.h"

namespace qel {

namespace {
constexpr const char* kTag = "Voxel Light Field";
constexpr uint32_t kObjectDataSize = 8;

// Grids come from the asset database's allocator when one exists, else from the process allocator.
Allocator* asset_allocator() {
    AssetDB* db = Singleton<AssetDB>::get();
    return db ? db->allocator() : memory_globals::system_allocator();
}
}  // namespace

EAssetResult load_sparse_grid(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    if (!record) return EAssetResult::InvalidData;
    Allocator* allocator = asset_allocator();
    SparseGrid* grid = allocator->make_new<SparseGrid>(allocator);
    if (!grid) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for the grid", uri ? uri : "");
        return EAssetResult::OutOfMemory;
    }

    // The file block is separate from the grid and is freed as soon as parsing ends, whatever the
    // result.
    Allocator* fileAllocator = memory_globals::system_allocator();
    FileBlock block;
    const EFileResult read = read_file(uri, block, fileAllocator);
    if (read != EFileResult::Success) {
        destroy_sparse_grid(grid);
        return file_result_to_asset_result(read);
    }
    // A file that is too short for its counts, or whose counts disagree, is refused
    // without reading past the block.
    bool ok = block.size <= 0xFFFFFFFFull;
    bool outOfMemory = false;
    if (ok) {
        uint32_t cursor = 0;
        ok = read_sparse_grid(BinaryBuffer{static_cast<uint32_t>(block.size), static_cast<uint8_t*>(block.data)},
                              cursor, *grid, &outOfMemory);
    }
    fileAllocator->deallocate(block.data);
    // Memory failures are logged and returned as OutOfMemory; malformed bytes reach InvalidData
    // below.
    if (outOfMemory) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for the arrays of a %llu-byte grid",
                      uri ? uri : "", static_cast<unsigned long long>(block.size));
        destroy_sparse_grid(grid);
        return EAssetResult::OutOfMemory;
    }
    // The light-field trace walks no deeper than a cell code reaches; a deeper
    // cell is refused here rather than cut off there.
    for (uint32_t i = 0; ok && i < grid->cellLevels.size(); ++i) {
        if (grid->cellLevels[i] <= kSparseGridMaxLevel) continue;
        QEL_LOG_ERROR(kTag, "Sparse grid cell %u is at level %u; a light field holds at most %u levels: %s", i,
                      uint32_t(grid->cellLevels[i]), kSparseGridMaxLevel, uri ? uri : "");
        ok = false;
    }
    if (ok && !grid->is_consistent()) {
        QEL_LOG_ERROR(kTag, "Inconsistent sparse grid file: %s", uri ? uri : "");
        ok = false;
    }
    if (!ok) {
        destroy_sparse_grid(grid);
        return EAssetResult::InvalidData;
    }
    record->params.data = grid;
    record->params.size = kObjectDataSize;
    return EAssetResult::Success;
}

EAssetResult convert_sparse_grid_to_octree(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    if (!record || !record->params.data) return EAssetResult::InvalidData;
    SparseGrid* grid = static_cast<SparseGrid*>(record->params.data);
    Allocator* allocator = grid->allocator;
    VoxelOctree* octree = allocator->make_new<VoxelOctree>(allocator);
    // No octree counts as out of memory, and the builder is not called.
    bool outOfMemory = !octree;
    // Read before the grid is freed, for the failure log.
    const uint32_t cells = grid->cellCodes.size();
    const bool built = octree && build_voxel_octree(*grid, *octree, &outOfMemory);
    // The grid is freed and the record cleared on both outcomes, so no later step sees the freed
    // pointer.
    destroy_sparse_grid(grid);
    record->params.data = nullptr;
    record->params.size = 0;
    if (!built) {
        destroy_voxel_octree(octree);
        // Invalid input returns without a message; only memory failures are logged.
        if (!outOfMemory) return EAssetResult::InvalidData;
        QEL_LOG_ERROR(kTag, "Out of memory while building the octree of %s (%u cells)", uri ? uri : "", cells);
        return EAssetResult::OutOfMemory;
    }
    record->params.data = octree;
    record->params.size = kObjectDataSize;
    return EAssetResult::Success;
}

EAssetResult repack_octree(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    if (!record || !record->params.data) return EAssetResult::InvalidData;
    VoxelOctree* octree = static_cast<VoxelOctree*>(record->params.data);
    if (!repack_octree_nodes(*octree)) {
        QEL_LOG_ERROR(kTag, "Out of memory while repacking the octree of %s (%u nodes)", uri ? uri : "",
                      octree->nodes.size());
        // A failed asset is never unloaded: its octree goes here.
        destroy_voxel_octree(octree);
        record->params.data = nullptr;
        record->params.size = 0;
        return EAssetResult::OutOfMemory;
    }
    record->params.size = kObjectDataSize;
    return EAssetResult::Success;
}

EAssetResult unload_sparse_grid(const char*, AssetRecord* record) {
    // An asset that never loaded, or holds no data, has nothing to free; a failed step has already
    // freed its own object.
    if (!record || !is_asset_loaded(record->status) || !record->params.data) return EAssetResult::Success;
    destroy_voxel_octree(static_cast<VoxelOctree*>(record->params.data));
    record->params.data = nullptr;
    record->params.size = 0;
    return EAssetResult::Success;
}

void register_sparse_grid_loader(AssetDB& db) {
    // The unload hook treats params.data as a VoxelOctree, the type it holds after
    // convert_sparse_grid_to_octree.
    db.loader_entry(EAssetType::SparseGrid).unload = unload_sparse_grid;
    db.register_asset_step(EAssetType::SparseGrid, "load_sparse_grid", load_sparse_grid);
    db.register_asset_step(EAssetType::SparseGrid, "convert_sparse_grid_to_octree", convert_sparse_grid_to_octree);
    db.register_asset_step(EAssetType::SparseGrid, "repack_octree", repack_octree);
}

}  // namespace qel
