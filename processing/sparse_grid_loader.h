#pragma once
// The asset kind SparseGrid: a sparse-grid file becomes a VoxelOctree through the
// steps "load_sparse_grid", "convert_sparse_grid_to_octree" and "repack_octree".
#include <cstdint>

#include "asset_db/asset_record.h"

namespace qel {

class AssetDB;

void register_sparse_grid_loader(AssetDB& db);

EAssetResult load_sparse_grid(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult convert_sparse_grid_to_octree(const char* uri, AssetRecord* record, uint32_t kindFlags,
                                           uint32_t globalFlags);
EAssetResult repack_octree(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_sparse_grid(const char* uri, AssetRecord* record);

}  // namespace qel
