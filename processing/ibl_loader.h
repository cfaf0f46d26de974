#pragma once
// The asset kind IBL: an environment image (long-lat, or a column of six cube
// faces) becomes an IBLAsset through the steps "read_ibl" (file bytes),
// "load_ibl" (decoded image), "convert_ibl" (radiance texture) and
// "process_ibl" (distribution, prefiltered texture, harmonics), the GPU work
// done by the TextureProcessor singleton. The record's load flags carry the
// environment map's layout: 0 long-lat (top row straight up) and 1 column (a
// W x 6W image of the cube faces +X, -X, +Y, -Y, +Z, -Z from the top) are
// accepted; other layouts and columns of another shape fail with InvalidData.
#include <cstdint>

#include "asset_db/asset_record.h"

namespace qel {

class AssetDB;

void register_ibl_loader(AssetDB& db);

EAssetResult read_ibl(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult load_ibl(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult convert_ibl(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult process_ibl(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_ibl(const char* uri, AssetRecord* record);

}  // namespace qel
