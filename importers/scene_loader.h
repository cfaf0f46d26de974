#pragma once
// The Scene asset kind: a scene JSON or URDF file read ("read_scene"), imported
// and its references loaded as the scene's children ("load_scene"). A JSON
// text that does not parse, or whose "version" is not 1, fails the scene with
// InvalidData; a child that fails leaves the scene Ready, except a sub-scene
// refused as a cycle or as nested too deep, which fails every scene above it
// (kSubSceneRefused, importers/scene_references.h).
#include <cstdint>

#include "asset_db/asset_record.h"

namespace qel {

class AssetDB;

void register_scene_loader(AssetDB& db);

EAssetResult read_scene(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult load_scene(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_scene(const char* uri, AssetRecord* record);

}  // namespace qel
