#pragma once
// The asset kind CameraProfile: a camera-profile JSON file becomes a
// CameraProfileAsset in the steps "read_camera_profile" and
// "load_camera_profile", which also acquire the profile's colour lookup table
// (kind LUT) and, for a distorting lens and a camera aspect ratio, build the
// 256 x 1 lens-distortion table "camera_disto_lut:<profile ref>" (kind Texture).
// The uri is the file's path, optionally followed by ":<aspect>" (digits and
// '.'); the record's load flags hold the aspect ratio's float bits (0: none).
#include <cstdint>

#include "asset_db/asset_record.h"
#include "core/string.h"

namespace qel {

class AssetDB;

void register_camera_profile_loader(AssetDB& db);

EAssetResult read_camera_profile(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult load_camera_profile(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_camera_profile(const char* uri, AssetRecord* record);

// The file path of a camera-profile uri: without a final ":" followed only by
// digits and '.' (at least one character). False when `out` could not hold it.
[[nodiscard]] bool camera_profile_path(const char* uri, String& out);

}  // namespace qel
