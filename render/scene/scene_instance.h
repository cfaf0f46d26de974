#pragma once
// A loaded scene as flat entity lists: mesh instances (primitives, dynamic
// meshes and the contents of sub-scenes expanded in place), lights, cameras,
// environment maps, light fields, and the keyframe track of its animations.
// Entities are addressed by their index in these lists.
#include <cstdint>

#include "asset_db/asset_ref.h"
#include "asset_db/scene_asset.h"
#include "core/allocator.h"
#include "core/vector.h"
#include "render/scene/keyframe_track.h"
#include "render/scene/scene_entities.h"

namespace qel {

struct SceneInstance {
    explicit SceneInstance(Allocator* allocator)
        : allocator(allocator),
          meshInstances(allocator),
          lights(allocator),
          environmentMaps(allocator),
          lightFields(allocator),
          cameras(allocator),
          keyframes(allocator),
          overrideRecords(allocator) {}
    ~SceneInstance() { destroy(); }
    SceneInstance(const SceneInstance&) = delete;
    SceneInstance& operator=(const SceneInstance&) = delete;

    // Each takes the record into its list; false when the list could not grow,
    // and the record then stays the caller's.
    [[nodiscard]] bool add_mesh_instance(MeshInstanceEntity* entity) { return meshInstances.push_back(entity); }
    [[nodiscard]] bool add_light(LightEntity* entity) { return lights.push_back(entity); }
    [[nodiscard]] bool add_env_map(EnvMapEntity* entity) { return environmentMaps.push_back(entity); }
    [[nodiscard]] bool add_light_field(LightFieldEntity* entity) { return lightFields.push_back(entity); }
    [[nodiscard]] bool add_camera(CameraEntity* entity) { return cameras.push_back(entity); }
    // Frees every entity record and empties the lists and the track.
    void destroy();
    // Samples the keyframe track at `time` seconds (wrapping) into the mesh
    // instances' positions and rotations. Takes nothing from the heap. When the
    // sampled poses find no memory, nothing moves (logged).
    void apply_animation(float time);

    Allocator* allocator;
    AssetRef sceneAsset = 0;
    Vector<MeshInstanceEntity*> meshInstances;
    Vector<LightEntity*> lights;
    Vector<EnvMapEntity*> environmentMaps;
    Vector<LightFieldEntity*> lightFields;
    Vector<CameraEntity*> cameras;
    KeyframeTrack keyframes;
    // The override records handed to the database as memory parameters; they
    // stay alive as long as the instance holds the override assets.
    Vector<MaterialAsset*> overrideRecords;
};

// Loads the file as a scene asset and instantiates it; null when it does not
// load or does not instantiate (nothing of it is then kept).
SceneInstance* load_scene_instance(const char* path, Allocator* allocator);
// Releases what the instance acquired (primitives, overrides, the scene) and frees it.
void unload_scene_instance(SceneInstance* instance);

// Appends the entities of one scene asset under a parent transform. False,
// with a message naming the chain, when a sub-scene is already being expanded
// (a cycle) or lies more than kMaxSubSceneDepth levels down, or, with a message
// naming the scene, when an entity or the keyframe track finds no memory; the
// instance then holds what was appended before and is to be unloaded.
bool instantiate_scene(const SceneAsset& scene, SceneInstance& instance, float3 parentPosition,
                       quaternion parentRotation, float3 parentScale);
// The mesh-instance step. `entityOfInstance`, when given, receives for each of
// the scene's instances the index of its mesh-instance entity, or
// kNoEntity for an instance that made none (sub-scenes, refused dynamic meshes).
inline constexpr uint32_t kNoEntity = 0xFFFFFFFFu;
// False as instantiate_scene.
bool instantiate_mesh_instances(const SceneAsset& scene, SceneInstance& instance, float3 parentPosition,
                                quaternion parentRotation, float3 parentScale, Vector<uint32_t>* entityOfInstance);
// Builds the keyframe track from the scene's animations. Slots take the
// entities' current poses; an animation drives the entity that its target
// instance became (`entityOfInstance`), else the scene's camera with that uuid.
// Keyframes of instances are placed by the parent transform, as the instances
// themselves are; cameras keep the values of their file. False, with a message,
// when the track finds no memory; the track is then empty.
[[nodiscard]] bool instantiate_animations(const SceneAsset& scene, SceneInstance& instance,
                                          const Vector<uint32_t>& entityOfInstance, uint32_t firstCamera,
                                          float3 parentPosition, quaternion parentRotation, float3 parentScale);

}  // namespace qel
