#pragma once
// Turns the names a loaded scene holds (meshes and sub-scenes of instances,
// override textures and samplers, camera profiles, environment maps, light
// fields) into loaded assets, rewriting each field in place with the AssetRef.
// Names resolve against the scene's folder joined with its asset_root_path;
// a name that leaves the asset root is refused (the field becomes 0).
#include "asset_db/scene_asset.h"

namespace qel {

void resolve_scene_references(SceneAsset& scene, const char* sceneDirectory);

void request_instance_assets(SceneAsset& scene, const char* base);
void request_camera_profiles(SceneAsset& scene, const char* base);
void request_environment_maps(SceneAsset& scene, const char* base);
void request_light_fields(SceneAsset& scene, const char* base);

}  // namespace qel
