/*
 * Turns the names a loaded scene holds into acquired assets. Each name is resolved against a base
 * folder (the scene's folder plus its root folder), and the acquired AssetRef normally replaces
 * the name in the same field. resolve_scene_references sets the order: instance meshes, material
 * textures, samplers and sub-scenes come first, then camera profiles, and environment maps and
 * light fields only when every camera profile found room. Sub-scenes are checked against the
 * database's load chain for cycles and depth. Mesh type flags are raised around a sub-scene's
 * acquire so its meshes take on the instance's axis and smoothing choices.
 */
#include "importers/scene_references.h"

#include <cstdio>
#include <cstring>

#include "asset_db/asset_db.h"
#include "asset_db/asset_root.h"
#include "asset_db/importer_requests.h"
#include "asset_db/path_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"

namespace qel {
namespace {

Allocator* heap() { return memory_globals::system_allocator(); }

// Id 0 means no name, and an id the string cache does not know also gives an empty text, so
// resolve_asset_path always receives a string.
const char* text_of(uint64_t id) {
    if (id == 0) return "";
    const char* text = lookup_string(id);
    return text ? text : "";
}

// Decided by the lowercase extension only, so model.STL and model.stl both count as STL.
EAssetFileType file_type_of(const String& path) {
    String ext = get_lowercase_extension(path.c_str(), heap());
    return asset_file_type_from_extension(ext.c_str(), ext.length());
}

// The resolved asset, or 0 when the name leaves the root.
AssetRef acquire_named(AssetDB& db, uint64_t name, const char* base, EAssetType kind, uint32_t flags) {
    String path(heap());
    // A name resolve_asset_path refuses gives 0, and each caller decides whether to store that 0
    // or keep the name.
    if (!resolve_asset_path(text_of(name), base, path)) return 0;
    return db.acquire(path.c_str(), kind, kNoAssetVariant, AssetParams{}, flags, true);
}

}  // namespace

EAssetResult resolve_scene_references(SceneAsset& scene, const char* sceneDirectory) {
    const char* directory = sceneDirectory ? sceneDirectory : "";
    String base(heap());
    if (!base.assign(directory) || !base.append("/") ||
        (scene.rootFolder != 0 && !base.append(text_of(scene.rootFolder)))) {
        return EAssetResult::OutOfMemory;
    }
    const bool accepted = request_instance_assets(scene, base.c_str());
    const bool profiles = request_camera_profiles(scene, base.c_str());
    // A camera profile path that could not grow skips the environment maps and light fields, and
    // the result is OutOfMemory.
    if (profiles) {
        request_environment_maps(scene, base.c_str());
        request_light_fields(scene, base.c_str());
    }
    // A refusal outranks out of memory, and the instances are still walked in full even when one
    // was refused; load_scene then fails this scene with it.
    if (!accepted) return kSubSceneRefused;
    return profiles ? EAssetResult::Success : EAssetResult::OutOfMemory;
}

bool sub_scene_allowed(AssetDB& db, const char* path) {
    const AssetRef ref = make_asset_ref(path, EAssetType::Scene);
    const Vector<AssetRef>& chain = db.load_chain();
    // first starts at chain.size(), meaning no cycle, and keeps only the outermost matching entry.
    // depth counts only the Scene records, skipping other kinds loading between them. For example,
    // the chain [A.json, B.json] with path A.json gives first 0 and depth 2, which is a cycle.
    uint32_t first = chain.size();
    uint32_t depth = 0;
    for (uint32_t i = 0; i < chain.size(); ++i) {
        if (db.find_record(chain[i])->kind != EAssetType::Scene) continue;
        ++depth;
        if (chain[i] == ref && first == chain.size()) first = i;
    }
    const bool cycle = first < chain.size();
    // A chain already holding kMaxSubSceneDepth scenes still admits this one; one more scene on
    // the chain refuses it.
    if (!cycle && depth <= kMaxSubSceneDepth) return true;
    // The scenes from the first one of the cycle (or the outermost one) down
    // to the one asking, then the refused file; the file alone when the chain
    // finds no room.
    String names(heap());
    bool chained = true;
    // With the chain [A, B] and path A, the message reads A -> B -> A. An append that fails stops
    // the walk, and the log shows the path alone.
    for (uint32_t i = cycle ? first : 0; i < chain.size() && chained; ++i) {
        if (db.find_record(chain[i])->kind != EAssetType::Scene) continue;
        chained = names.append(decode_asset_ref(chain[i], heap()).uri.c_str()) && names.append(" -> ");
    }
    chained = chained && names.append(path);
    const char* shown = chained ? names.c_str() : path;
    if (cycle) {
        QEL_LOG_ERROR("SceneAsset", "Sub-scene cycle refused: %s", shown);
    } else {
        QEL_LOG_ERROR("SceneAsset", "Sub-scenes nested more than %u levels deep refused: %s", kMaxSubSceneDepth,
                      shown);
    }
    return false;
}

bool request_instance_assets(SceneAsset& scene, const char* base) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return true;
    bool accepted = true;
    // The material textures of all instances, loaded together after the loop:
    // a scene of many small textures decodes them side by side.
    Vector<AssetRef> textures(heap());
    // sRGB marks the file as colour. A ref of 0 is stored back as it is, which clears the texture
    // name.
    const auto texture = [&](uint64_t name, bool sRGB) {
        const AssetRef ref = acquire_texture_file(text_of(name), base, sRGB, false);
        // A texture that finds no room in the batch loads on its own, at once.
        if (ref != 0 && !textures.push_back(ref)) db->load(ref, 0);
        return ref;
    };
    for (InstanceAsset& instance : scene.instanceArray) {
        if (instance.type == EInstanceType::Mesh) {
            String path(heap());
            AssetRef ref = 0;
            if (resolve_asset_path(text_of(instance.data.mesh.uri), base, path)) {
                uint32_t flags = instance.convertAxis ? asset_flags::kMeshConvertAxis : 0u;
                // STL meshes are always smoothed; other formats only when the instance asks.
                if (instance.smooth || file_type_of(path) == EAssetFileType::Stl) flags |= asset_flags::kMeshSmooth;
                ref = db->acquire(path.c_str(), EAssetType::Mesh, kNoAssetVariant, AssetParams{}, flags, true);
            }
            // A mesh that fails to resolve or acquire raises the assertion message and stores 0 as
            // its uri.
            if (ref == 0) QEL_ASSERT_MSG("Failed to load mesh asset for instance");
            instance.data.mesh.uri = ref;
        }
        // The material override applies to primitives, dynamic meshes and meshes, and its names
        // are only looked at when its properties mask is non-zero.
        if (instance.type == EInstanceType::Primitive || instance.type == EInstanceType::DynamicMesh ||
            instance.type == EInstanceType::Mesh) {
            MaterialAsset& m = instance.matOverride;
            if (m.properties != 0) {
                // Keyed like the importers' textures, so a file read as colour
                // here and as data elsewhere is two textures. Emission stays
                // linear data in scene files.
                if (m.albedoTexture) m.albedoTexture = texture(m.albedoTexture, true);
                if (m.normalTexture) m.normalTexture = texture(m.normalTexture, false);
                if (m.armTexture) m.armTexture = texture(m.armTexture, false);
                if (m.emissionTexture) m.emissionTexture = texture(m.emissionTexture, false);
                // The sampler name goes to acquire as it is, without being resolved against the
                // base.
                if (m.sampler) {
                    m.sampler = db->acquire(text_of(m.sampler), EAssetType::Sampler, kNoAssetVariant, AssetParams{}, 0,
                                            true);
                }
            }
        } else if (instance.type == EInstanceType::SubScene) {
            String path(heap());
            // A path that leaves the root clears the sub-scene but does not count as a refusal.
            if (!resolve_asset_path(text_of(instance.data.subScene.uri), base, path)) {
                instance.data.subScene.uri = 0;
                continue;
            }
            if (!sub_scene_allowed(*db, path.c_str())) {
                instance.data.subScene.uri = 0;
                accepted = false;
                continue;
            }
            // The instance's smooth and axis choices ride on the Mesh type flags while the
            // sub-scene is acquired, then the saved flags come back. URDF sub-scenes get
            // ForceAxis, others ConvertAxis.
            const uint32_t saved = db->get_type_flags(EAssetType::Mesh);
            uint32_t extra = instance.smooth ? asset_flags::kMeshSmooth : 0u;
            if (instance.convertAxis) {
                extra |= file_type_of(path) == EAssetFileType::Urdf ? asset_flags::kMeshForceAxis
                                                                     : asset_flags::kMeshConvertAxis;
            }
            db->set_type_flags(saved | extra, EAssetType::Mesh);
            instance.data.subScene.uri =
                db->acquire(path.c_str(), EAssetType::Scene, kNoAssetVariant, AssetParams{}, 0, true);
            db->set_type_flags(saved, EAssetType::Mesh);
            // A refusal below this scene fails it too.
            const AssetRecord* sub = db->find_record(instance.data.subScene.uri);
            // A sub-scene that failed with its own refusal passes kSubSceneRefused upward, so
            // every scene above a cycle fails too.
            if (sub->status == EAssetStatus::Failed && sub->result == kSubSceneRefused) accepted = false;
        }
    }
    // Textures that fit in the batch only load here, after every instance has been walked.
    db->load_batch(textures.data(), textures.size(), 0);
    return accepted;
}

bool request_camera_profiles(SceneAsset& scene, const char* base) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return true;
    for (CameraAsset& camera : scene.cameraArray) {
        if (camera.cameraProfileURI == 0) continue;
        String path(heap());
        if (!resolve_asset_path(text_of(camera.cameraProfileURI), base, path)) {
            camera.cameraProfileURI = 0;
            continue;
        }
        // The aspect becomes part of the key: 1920 by 1080 gives 1.7778 and a path ending in
        // :1.7778, so one profile file used at two aspects is two assets.
        const float aspect = static_cast<float>(camera.resolution.x) / static_cast<float>(camera.resolution.y);
        char suffix[16];
        std::snprintf(suffix, sizeof(suffix), ":%.4f", static_cast<double>(aspect));
        if (!path.append(suffix)) return false;
        uint32_t flags = 0;
        // The flags carry the float's bit pattern unchanged, copied byte for byte into the 32-bit
        // flags.
        std::memcpy(&flags, &aspect, sizeof(flags));
        camera.cameraProfileURI =
            db->acquire(path.c_str(), EAssetType::CameraProfile, kNoAssetVariant, AssetParams{}, flags, true);
    }
    return true;
}

void request_environment_maps(SceneAsset& scene, const char* base) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return;
    for (EnvironmentMapAsset& map : scene.envMapArray) {
        if (map.texture == 0) continue;
        // The map's layout travels as the acquire flags, and a name that leaves the root sets
        // texture to 0.
        map.texture = acquire_named(*db, map.texture, base, EAssetType::IBL, static_cast<uint32_t>(map.layout));
    }
}

void request_light_fields(SceneAsset& scene, const char* base) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return;
    for (LightFieldAsset& field : scene.lightFieldArray) {
        EAssetType kind;
        if (field.type == ELightFieldType::GaussianField) {
            kind = EAssetType::GaussianField;
        } else if (field.type == ELightFieldType::SparseGrid) {
            kind = EAssetType::SparseGrid;
        } else {
            // Light fields of any other type keep their name untouched.
            continue;
        }
        const AssetRef ref = acquire_named(*db, field.uri, base, kind, 0);
        // Unlike environment maps, a name that fails to resolve stays in uri rather than becoming
        // 0.
        if (ref != 0) field.uri = ref;
    }
}

}  // namespace qel
