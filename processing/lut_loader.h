#pragma once
// The asset kind LUT: a ".cube" colour lookup table (the uri is its path) becomes
// an RGBA32_Float Tex3D TextureAsset in the step "load_lut", one texel per table
// entry in the file's order, alpha 1. ".smcube" tables are not read.
#include <cstdint>

#include "asset_db/asset_record.h"

namespace qel {

class AssetDB;

void register_lut_loader(AssetDB& db);

EAssetResult load_lut(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_lut(const char* uri, AssetRecord* record);

}  // namespace qel
