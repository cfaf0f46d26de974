#pragma once
// The Mesh asset kind: a model file imported by the importer of its file type
// ("read_mesh", "load_mesh"), then smoothed when asked, given tangents and
// repacked into meshlets. Paths the model names stay inside the asset root of
// the scene being loaded, or inside the model's own folder when it is loaded
// on its own.
#include <cstdint>

#include "asset_db/asset_record.h"

namespace qel {

class AssetDB;

void register_mesh_loader(AssetDB& db);

EAssetResult read_mesh(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult load_mesh(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult smooth_mesh(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult evaluate_mesh_tangents(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult repack_mesh_as_meshlets(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_mesh(const char* uri, AssetRecord* record);

}  // namespace qel
