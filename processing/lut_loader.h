#pragma once
// The asset kind LUT: a ".cube" (text) or ".smcube" (binary) colour lookup
// table, the uri being its path, becomes an RGBA32_Float Tex3D TextureAsset in
// the step "load_lut", one texel per entry of the file's first table in the
// file's order, alpha 1. That table must be 3D, of 3 channels and of 32-bit
// floats; anything else is refused with a message naming the path.
#include <cstdint>

#include "asset_db/asset_record.h"

namespace qel {

class AssetDB;

void register_lut_loader(AssetDB& db);

EAssetResult load_lut(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_lut(const char* uri, AssetRecord* record);

}  // namespace qel
