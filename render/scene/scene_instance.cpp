/*
 * Builds a SceneInstance from a loaded scene asset. load_scene_instance acquires the scene and
 * allocates the instance, then expand_scene walks the scene recursively. It turns mesh instances,
 * lights, cameras, environment maps and light fields into heap records, and folds each sub-scene's
 * transform into its children. ExpansionChain tracks the path of nested scenes so that cycles and
 * nesting deeper than kMaxSubSceneDepth are refused. Animations are baked into the instance's
 * KeyframeTrack, which apply_animation samples to move mesh instances. Assets acquired on the way
 * (the scene, primitives, material overrides) are recorded on the instance, so any failure hands
 * the instance to unload_scene_instance to release them.
 */
#include "render/scene/scene_instance.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "asset_db/asset_db.h"
#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/math/transform.h"
#include "core/memory_globals.h"

namespace qel {
namespace {

// Deletes every record with the allocator that made it and empties the list, so no freed pointer
// stays listed.
template <typename T>
void free_all(Allocator* allocator, Vector<T*>& list) {
    for (T* entity : list) allocator->make_delete(entity);
    list.clear();
}

AssetDB* asset_db() { return Singleton<AssetDB>::get(); }

// The scene assets being expanded, outermost first, with their references
// (0 for a scene given without one) for the messages.
struct ExpansionChain {
    // One slot more than kMaxSubSceneDepth: the outermost scene plus that many nested levels.
    const SceneAsset* scenes[kMaxSubSceneDepth + 1] = {};
    AssetRef refs[kMaxSubSceneDepth + 1] = {};
    uint32_t size = 0;
};

// Names the scenes from index from to the end of the chain, then the refused reference. For a
// cycle, from is where the repeated scene first appears, so only the loop is shown: for A -> B ->
// C with C naming B, it prints B -> C -> B.
void log_refused(const ExpansionChain& chain, uint32_t from, AssetRef refused, bool cycle) {
    Allocator* heap = memory_globals::system_allocator();
    String names(heap);
    bool named = true;
    // Once an append fails, named stays false and later appends are skipped.
    auto name = [&](AssetRef ref) {
        named = named && names.append(ref ? decode_asset_ref(ref, heap).uri.c_str() : "(scene)");
    };
    for (uint32_t i = from; i < chain.size; ++i) {
        name(chain.refs[i]);
        named = named && names.append(" -> ");
    }
    name(refused);
    // The refusal is reported even when the chain's names find no memory.
    const char* shown = named ? names.c_str() : "(no memory for the names)";
    if (cycle) {
        QEL_LOG_ERROR("Scene Instance", "Sub-scene cycle refused: %s", shown);
    } else {
        QEL_LOG_ERROR("Scene Instance", "Sub-scenes nested more than %u levels deep refused: %s", kMaxSubSceneDepth,
                      shown);
    }
}

// One line for an instance that found no memory, naming the scene file being
// instantiated; the rest says what there was no room for.
void log_out_of_memory(const SceneInstance& instance, const char* format, ...) {
    // Detail text longer than 159 characters is cut off by vsnprintf.
    char what[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof(what), format, args);
    va_end(args);
    const DecodedAssetRef decoded = decode_asset_ref(instance.sceneAsset, memory_globals::system_allocator());
    const char* scene = instance.sceneAsset != 0 && decoded.uri.length() > 0 ? decoded.uri.c_str() : "a scene";
    QEL_LOG_ERROR("Scene Instance", "Out of memory while instantiating %s: no room for %s.", scene, what);
}

// A new entity record in its list; null, with nothing added, when the record
// or the list's growth found no memory (logged).
template <typename T>
T* new_entity(SceneInstance& instance, Vector<T*>& list, const char* kind) {
    // On a failed push the new record is deleted again, so nothing is added. The logged count
    // includes the record that found no room.
    T* entity = instance.allocator->make_new<T>();
    if (entity && list.push_back(entity)) return entity;
    instance.allocator->make_delete(entity);
    log_out_of_memory(instance, "%u %s", list.size() + 1, kind);
    return nullptr;
}

bool expand_scene(const SceneAsset& scene, SceneInstance& instance, float3 parentPosition, quaternion parentRotation,
                  float3 parentScale, ExpansionChain& chain);

bool expand_mesh_instances(const SceneAsset& scene, SceneInstance& instance, float3 parentPosition,
                           quaternion parentRotation, float3 parentScale, Vector<uint32_t>* entityOfInstance,
                           ExpansionChain& chain);

// A fresh chain rooted at the scene being instantiated, carrying the instance's scene reference
// for messages.
ExpansionChain chain_of(const SceneAsset& scene, const SceneInstance& instance) {
    ExpansionChain chain;
    chain.scenes[0] = &scene;
    chain.refs[0] = instance.sceneAsset;
    chain.size = 1;
    return chain;
}

}  // namespace

// Frees the records and empties their lists but releases no asset references;
// unload_scene_instance does that by walking meshInstances, so it needs the records still listed.
void SceneInstance::destroy() {
    free_all(allocator, meshInstances);
    free_all(allocator, lights);
    free_all(allocator, environmentMaps);
    free_all(allocator, lightFields);
    free_all(allocator, cameras);
    keyframes.clear();
    free_all(allocator, overrideRecords);
}

// Samples the keyframe track at time, looping over the track's length, and writes the blended
// position and rotation into each mesh instance; scale and cameras are not touched. Example: 5
// frames of 0.5 give last 4 and period 2.0; time 3.3 wraps to 1.3, so x = 2.6 and frames 2 and 3
// are blended at 0.6.
void SceneInstance::apply_animation(float time) {
    const KeyframeTrack& track = keyframes;
    // The signed cast treats a frame count with its top bit set as empty.
    if (static_cast<int32_t>(track.frameCount) <= 0) return;
    LinearAllocatorScope scope;
    // Blended poses go to a scratch linear allocator when one is available, otherwise to the
    // instance's allocator.
    FrameTransforms out(scope.allocator() ? static_cast<Allocator*>(scope.allocator()) : allocator);
    const int32_t last = static_cast<int32_t>(track.frameCount) - 1;
    // One keyframe has no period to wrap in: its pose holds at every time.
    const float period = static_cast<float>(last) * track.frameDuration;
    float x = 0.0f;
    if (last > 0 && period > 0.0f) x = std::fmod(time, period) / track.frameDuration;
    // A NaN or infinite time lands on frame 0.
    if (!std::isfinite(x)) x = 0.0f;
    int32_t i0 = static_cast<int32_t>(x);
    // Clamping keeps i0 in range; when i0 is the last frame, i1 equals it, so that frame's pose
    // holds.
    i0 = i0 < 0 ? 0 : (i0 > last ? last : i0);
    const int32_t i1 = i0 + 1 > last ? last : i0 + 1;
    // A refused blend (logged) moves nothing this time.
    if (!keyframes.frame_of_instances(i0).interpolate(keyframes.frame_of_instances(i1), x - static_cast<float>(i0),
                                                      out))
        return;
    // Only slots that were both blended and are listed as mesh instances are written.
    const uint32_t n = out.transforms.size() < meshInstances.size() ? out.transforms.size() : meshInstances.size();
    for (uint32_t i = 0; i < n; ++i) {
        meshInstances[i]->position = out.transforms[i].position;
        meshInstances[i]->rotation = out.transforms[i].rotation;
    }
}

// Expands only the mesh instances and sub-scenes of scene into instance, with a chain rooted at
// scene.
bool instantiate_mesh_instances(const SceneAsset& scene, SceneInstance& instance, float3 parentPosition,
                                quaternion parentRotation, float3 parentScale, Vector<uint32_t>* entityOfInstance) {
    ExpansionChain chain = chain_of(scene, instance);
    return expand_mesh_instances(scene, instance, parentPosition, parentRotation, parentScale, entityOfInstance,
                                 chain);
}

namespace {

// Turns each instance entry of scene into a mesh-instance record, or expands it as a sub-scene,
// composing each transform with the parent's. entityOfInstance, when given, gets one slot per
// entry, in order. Each slot holds the index of the entry's record in meshInstances, or kNoEntity
// for sub-scenes and skipped entries.
bool expand_mesh_instances(const SceneAsset& scene, SceneInstance& instance, float3 parentPosition,
                           quaternion parentRotation, float3 parentScale, Vector<uint32_t>* entityOfInstance,
                           ExpansionChain& chain) {
    if (entityOfInstance) entityOfInstance->clear();
    for (const InstanceAsset& source : scene.instanceArray) {
        if (entityOfInstance && !entityOfInstance->push_back(kNoEntity)) {
            log_out_of_memory(instance, "the entities of %u instances", scene.instanceArray.size());
            return false;
        }
        if (source.type == EInstanceType::SubScene) {
            AssetDB* db = asset_db();
            // A sub-scene that is missing or not loaded is skipped silently and adds nothing.
            if (!db) continue;
            const AssetRecord* record = db->find_record(source.data.subScene.uri);
            const AssetParams* data = db->try_get_data(source.data.subScene.uri);
            if (!is_asset_loaded(record->status) || !data->data) continue;
            const SceneAsset* sub = static_cast<const SceneAsset*>(data->data);
            // Cycles are found by comparing asset pointers along the current path only, so the
            // same sub-scene under two siblings expands twice.
            for (uint32_t i = 0; i < chain.size; ++i) {
                if (chain.scenes[i] == sub) {
                    log_refused(chain, i, source.data.subScene.uri, true);
                    return false;
                }
            }
            // When chain.size equals kMaxSubSceneDepth one slot is still free, so this level is
            // placed and the next one is refused.
            if (chain.size > kMaxSubSceneDepth) {
                log_refused(chain, 0, source.data.subScene.uri, false);
                return false;
            }
            float3 p, s;
            quaternion q;
            // The entry's transform is applied inside the parent's, giving the sub-scene's own
            // parent transform.
            transform_combine(source.position, source.rotation, source.scale, parentPosition, parentRotation,
                              parentScale, p, q, s);
            // Pushed before recursing and popped after, so the chain holds exactly the scenes on
            // the path to the current one.
            chain.scenes[chain.size] = sub;
            chain.refs[chain.size] = source.data.subScene.uri;
            ++chain.size;
            const bool expanded = expand_scene(*sub, instance, p, q, s, chain);
            --chain.size;
            if (!expanded) return false;
            continue;
        }
        if (source.type != EInstanceType::Primitive && source.type != EInstanceType::DynamicMesh &&
            source.type != EInstanceType::Mesh)
            continue;
        if (source.type == EInstanceType::DynamicMesh &&
            (source.data.dynamicMesh.numVertices == 0 || source.data.dynamicMesh.numTriangles == 0)) {
            QEL_LOG_WARNING("SceneAsset", "Instance of type DynamicMesh has a vertex count or triangle count of 0.");
            continue;
        }
        // Listed before it acquires anything, so that unloading the instance releases it.
        MeshInstanceEntity* entity = new_entity(instance, instance.meshInstances, "mesh instances");
        if (!entity) return false;
        // The record just pushed is the last one, so its index is size - 1.
        if (entityOfInstance) entityOfInstance->back() = instance.meshInstances.size() - 1;
        transform_combine(source.position, source.rotation, source.scale, parentPosition, parentRotation, parentScale,
                          entity->position, entity->rotation, entity->scale);
        if (source.type == EInstanceType::Primitive) {
            AssetDB* db = asset_db();
            // Primitive meshes are acquired here by their type name and released by
            // unload_scene_instance; Mesh references taken from the file are not acquired here.
            entity->isPrimitive = true;
            if (db)
                entity->mesh = db->acquire(primitive_type_to_string(source.data.primitive.type), EAssetType::Primitive,
                                           kNoAssetVariant, AssetParams{}, 0, true);
        } else if (source.type == EInstanceType::Mesh) {
            entity->mesh = source.data.mesh.uri;
        } else {
            entity->isDynamic = true;
            entity->numVertices = source.data.dynamicMesh.numVertices;
            entity->numTriangles = source.data.dynamicMesh.numTriangles;
        }
        // A nonzero properties field marks an override; without an asset database the override is
        // dropped.
        if (source.matOverride.properties != 0) {
            AssetDB* db = asset_db();
            if (db) {
                // The override data is copied into overrideRecords, owned by the instance and
                // freed by destroy. The copy is registered under a URI built from the entity id,
                // so each entity's override is a distinct asset.
                MaterialAsset* copy = instance.allocator->make_new<MaterialAsset>(source.matOverride);
                if (!copy || !instance.overrideRecords.push_back(copy)) {
                    instance.allocator->make_delete(copy);
                    log_out_of_memory(instance, "%u material overrides", instance.overrideRecords.size() + 1);
                    return false;
                }
                char uri[64];
                std::snprintf(uri, sizeof(uri), "mem:material_override_%llu",
                              static_cast<unsigned long long>(entity->id));
                AssetParams params;
                params.size = sizeof(MaterialAsset);
                params.data = copy;
                entity->materialOverride = db->acquire(uri, EAssetType::Material, kNoAssetVariant, params, 0, true);
            }
        }
    }
    return true;
}

// Expands one scene asset into instance. Mesh instances come first, so their records exist and
// entityOfInstance is filled before animations are baked. Cameras are also listed before the
// animations, since animation targets are matched against them. Light fields without a URI are
// skipped.
bool expand_scene(const SceneAsset& scene, SceneInstance& instance, float3 parentPosition, quaternion parentRotation,
                  float3 parentScale, ExpansionChain& chain) {
    Vector<uint32_t> entityOfInstance(instance.allocator);
    if (!expand_mesh_instances(scene, instance, parentPosition, parentRotation, parentScale, &entityOfInstance, chain))
        return false;
    for (const LightAsset& light : scene.lightArray) {
        LightEntity* entity = new_entity(instance, instance.lights, "lights");
        if (!entity) return false;
        entity->asset = light;
    }
    // Cameras from earlier scene assets come before this scene's, so this scene's camera k is slot
    // firstCamera + k.
    const uint32_t firstCamera = instance.cameras.size();
    for (const CameraAsset& camera : scene.cameraArray) {
        CameraEntity* entity = new_entity(instance, instance.cameras, "cameras");
        if (!entity) return false;
        entity->asset = camera;
    }
    if (!instantiate_animations(scene, instance, entityOfInstance, firstCamera, parentPosition, parentRotation,
                                parentScale))
        return false;
    for (const EnvironmentMapAsset& map : scene.envMapArray) {
        EnvMapEntity* entity = new_entity(instance, instance.environmentMaps, "environment maps");
        if (!entity) return false;
        entity->asset = map;
    }
    for (const LightFieldAsset& field : scene.lightFieldArray) {
        if (field.uri == 0) continue;
        LightFieldEntity* entity = new_entity(instance, instance.lightFields, "light fields");
        if (!entity) return false;
        entity->asset = field;
    }
    return true;
}

}  // namespace

bool instantiate_scene(const SceneAsset& scene, SceneInstance& instance, float3 parentPosition,
                       quaternion parentRotation, float3 parentScale) {
    ExpansionChain chain = chain_of(scene, instance);
    return expand_scene(scene, instance, parentPosition, parentRotation, parentScale, chain);
}

// Bakes the scene's animations into the instance's keyframe track. Every slot of every frame
// starts at its entity's current pose, then each animation overwrites the slots of the mesh
// instance or camera whose uuid it targets. It is called once per expanded scene asset; since
// sub-scenes expand inside expand_mesh_instances, the outermost scene's call runs last.
bool instantiate_animations(const SceneAsset& scene, SceneInstance& instance, const Vector<uint32_t>& entityOfInstance,
                            uint32_t firstCamera, float3 parentPosition, quaternion parentRotation,
                            float3 parentScale) {
    if (scene.animationArray.size() == 0) return true;
    // All animations must share the first one's frame count; otherwise none is baked and loading
    // goes on.
    const uint32_t n = scene.animationArray[0].frameArray.size();
    for (const AnimationAsset& animation : scene.animationArray) {
        if (animation.frameArray.size() != n) {
            QEL_LOG_WARNING("Scene Instance", "The file contains animations of varying lengths, unsupported.");
            return true;
        }
    }
    KeyframeTrack& track = instance.keyframes;
    // The track is sized for every mesh instance and camera listed so far, not only this scene's.
    if (!track.init(n, instance.meshInstances.size(), instance.cameras.size(), kKeyframeDuration)) {
        log_out_of_memory(instance, "%u keyframes", n);
        return false;
    }
    // Every slot starts at its entity's pose; slots of entities from other
    // scene assets (sub-scenes) keep those poses instead of reading past this
    // scene's arrays.
    for (uint32_t f = 0; f < n; ++f) {
        FrameTransforms& frame = track.instanceFrames[f];
        FrameTransforms& cameraFrame = track.cameraFrames[f];
        if (!frame.transforms.resize(track.instanceCount) || !cameraFrame.transforms.resize(track.cameraCount)) {
            log_out_of_memory(instance, "%u keyframes of %u mesh instances and %u cameras", n, track.instanceCount,
                              track.cameraCount);
            track.clear();
            return false;
        }
        for (uint32_t j = 0; j < track.instanceCount; ++j) {
            frame.transforms[j].position = instance.meshInstances[j]->position;
            frame.transforms[j].rotation = instance.meshInstances[j]->rotation;
        }
        for (uint32_t k = 0; k < track.cameraCount; ++k) {
            cameraFrame.transforms[k].position = instance.cameras[k]->asset.position;
            cameraFrame.transforms[k].rotation = instance.cameras[k]->asset.rotation;
        }
    }
    for (const AnimationAsset& animation : scene.animationArray) {
        uint32_t slot = kNoEntity;
        // The target uuid is looked up among this scene's instance entries, then mapped through
        // entityOfInstance to a record; entries mapped to kNoEntity, such as sub-scenes, are
        // passed over.
        for (uint32_t j = 0; j < scene.instanceArray.size() && j < entityOfInstance.size(); ++j) {
            if (scene.instanceArray[j].uuid == animation.targetUUID && entityOfInstance[j] != kNoEntity) {
                slot = entityOfInstance[j];
                break;
            }
        }
        Vector<FrameTransforms>* frames = &track.instanceFrames;
        if (slot == kNoEntity) {
            // This scene's cameras are searched only when no mesh instance matched.
            for (uint32_t k = 0; k < scene.cameraArray.size() && firstCamera + k < track.cameraCount; ++k) {
                if (scene.cameraArray[k].uuid == animation.targetUUID) {
                    slot = firstCamera + k;
                    frames = &track.cameraFrames;
                    break;
                }
            }
        }
        // An animation whose target is in neither list is ignored.
        if (slot == kNoEntity) continue;
        // Mesh keyframes are composed with the parent transform at unit scale, and the resulting
        // scale is discarded; camera keyframes are stored as the file gives them.
        const bool placed = frames == &track.instanceFrames;
        for (uint32_t f = 0; f < n; ++f) {
            FrameTransform& pose = (*frames)[f].transforms[slot];
            pose.position = animation.frameArray[f].transform.position;
            pose.rotation = animation.frameArray[f].transform.rotation;
            if (!placed) continue;
            float3 scale;
            transform_combine(animation.frameArray[f].transform.position, animation.frameArray[f].transform.rotation,
                              float3(1.0f, 1.0f, 1.0f), parentPosition, parentRotation, parentScale, pose.position,
                              pose.rotation, scale);
        }
    }
    return true;
}

// Acquires the scene asset at path, allocates an instance with allocator and expands the scene at
// the identity transform. Returns null when there is no asset database or allocator, when the
// scene is not loaded, or when any later step fails; in those last cases the scene reference is
// released.
SceneInstance* load_scene_instance(const char* path, Allocator* allocator) {
    AssetDB* db = asset_db();
    if (!db || !allocator) return nullptr;
    const AssetRef scene = db->acquire(path, EAssetType::Scene, kNoAssetVariant, AssetParams{}, 0, true);
    const AssetRecord* record = db->find_record(scene);
    const AssetParams* data = db->try_get_data(scene);
    // A scene that did not load is released at once, since no instance will hold it.
    if (!is_asset_loaded(record->status) || !data->data) {
        db->release(scene, true);
        return nullptr;
    }
    SceneInstance* instance = allocator->make_new<SceneInstance>(allocator);
    if (!instance) {
        QEL_LOG_ERROR("Scene Instance", "Out of memory while instantiating %s: no room for the instance.",
                      path ? path : "");
        db->release(scene, true);
        return nullptr;
    }
    // Held from here on, so that a refused expansion lets go of it with the rest.
    instance->sceneAsset = scene;
    if (!instantiate_scene(*static_cast<const SceneAsset*>(data->data), *instance, float3(0.0f, 0.0f, 0.0f),
                           quaternion(0.0f, 0.0f, 0.0f, 1.0f), float3(1.0f, 1.0f, 1.0f))) {
        // Releases everything acquired so far, the scene included, and frees the instance.
        unload_scene_instance(instance);
        return nullptr;
    }
    return instance;
}

// Releases the assets the instance acquired, then deletes it with its own allocator. Mesh
// references read from the file are left alone, since expand_mesh_instances did not acquire them.
void unload_scene_instance(SceneInstance* instance) {
    if (!instance) return;
    AssetDB* db = asset_db();
    for (MeshInstanceEntity* entity : instance->meshInstances) {
        if (entity->isPrimitive && entity->mesh != 0) {
            if (db) db->release(entity->mesh, true);
            // References are zeroed after release, so no released handle stays in a record.
            entity->mesh = 0;
        }
        if (entity->materialOverride != 0) {
            if (db) db->release(entity->materialOverride, true);
            entity->materialOverride = 0;
        }
    }
    if (instance->sceneAsset != 0 && db) db->release(instance->sceneAsset, true);
    instance->sceneAsset = 0;
    instance->allocator->make_delete(instance);
}

}  // namespace qel
