#pragma once
// The asset kind GaussianField: a ".ply" or ".spz" splat file becomes a
// GaussianField through the steps "read_gaussian_field" (the file's bytes) and
// "load_gaussian_field" (the splat importer of its type).
#include <cstdint>

#include "asset_db/asset_record.h"

namespace qel {

class AssetDB;

void register_gaussian_field_loader(AssetDB& db);

EAssetResult read_gaussian_field(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult load_gaussian_field(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_gaussian_field(const char* uri, AssetRecord* record);

}  // namespace qel
