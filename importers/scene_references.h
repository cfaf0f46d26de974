#pragma once
// Turns the names a loaded scene holds (meshes and sub-scenes of instances,
// override textures and samplers, camera profiles, environment maps, light
// fields) into loaded assets, rewriting each field in place with the AssetRef.
// Names resolve against the scene's folder joined with its asset_root_path;
// a name that leaves the asset root is refused (the field becomes 0).
#include "asset_db/asset_types.h"
#include "asset_db/scene_asset.h"

namespace qel {

class AssetDB;

// The result of a scene that names a sub-scene already being loaded (a cycle)
// or nested too deep, and of every scene above it: such a load fails whole.
inline constexpr EAssetResult kSubSceneRefused = EAssetResult::AssetWrongState;

// kSubSceneRefused when a sub-scene was refused (the other names are resolved
// either way), OutOfMemory when a name could not be put together (the caller,
// which knows the scene file, tells).
EAssetResult resolve_scene_references(SceneAsset& scene, const char* sceneDirectory);

// Whether the scene file at `path` may be loaded as a sub-scene of the scene
// loading now: not while it is itself being loaded, and not deeper than
// kMaxSubSceneDepth. A refusal is logged with the chain of scenes.
bool sub_scene_allowed(AssetDB& db, const char* path);

bool request_instance_assets(SceneAsset& scene, const char* base);
// False when a profile's name could not be put together.
[[nodiscard]] bool request_camera_profiles(SceneAsset& scene, const char* base);
void request_environment_maps(SceneAsset& scene, const char* base);
void request_light_fields(SceneAsset& scene, const char* base);

}  // namespace qel
