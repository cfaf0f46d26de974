/*
 * Loads Scene assets in two registered steps: read_scene puts the file's bytes into the record,
 * then load_scene imports them as JSON or URDF into a SceneAsset. It then works out the asset root
 * the scene's names resolve against, frees the bytes and has resolve_scene_references acquire what
 * the scene names. On success the record's data is the SceneAsset and its size is
 * sizeof(SceneAsset), which unload_scene checks before deleting it. Once a non-empty buffer is
 * found, every failure frees the bytes and deletes any scene made, so the record ends empty. The
 * asset root scope and raised mesh flags are both undone before load_scene returns.
 */
#include "importers/scene_loader.h"

#include "asset_db/binary_loader.h"
#include "asset_db/asset_db.h"
#include "asset_db/asset_root.h"
#include "asset_db/scene_json.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "importers/scene_references.h"
#include "importers/urdf_importer.h"

namespace qel {
namespace {

constexpr const char* kTag = "ASSETDB";

// Nulls the pointer and size after freeing, so unload_scene, which deallocates any data left on a
// record that did not load, never frees these bytes twice.
void free_bytes(AssetDB& db, AssetRecord* record) {
    if (record->params.data) db.allocator()->deallocate(record->params.data);
    record->params.data = nullptr;
    record->params.size = 0;
}

// A URDF's asset root into `root`: the nearest folder at or above it holding a
// package.xml (its package), else the package root its names were found in,
// else its own folder. False when a path could not be put together.
bool urdf_root(const String& directory, const String& packageRoot, String& root) {
    Allocator* heap = memory_globals::system_allocator();
    String folder(heap);
    if (!folder.assign(directory)) return false;
    normalize_path(folder);
    // Walks up at most 64 levels and stops early when path_directory gives an empty or no shorter
    // path. For example, from robots/arm/urdf it checks robots/arm/urdf/package.xml, then
    // robots/arm, then robots, before falling back.
    for (uint32_t depth = 0; depth < 64; ++depth) {
        String xml(heap);
        if (!xml.assign(folder) || !xml.append("/package.xml")) return false;
        if (is_regular_file(xml.c_str())) return root.assign(folder);
        String parent = path_directory(folder.c_str(), heap);
        if (parent.empty() || parent.length() >= folder.length()) break;
        if (!folder.assign(parent)) return false;
    }
    // The package root only counts when the URDF's folder lies inside it; otherwise the root is
    // the URDF's own folder.
    if (!packageRoot.empty() && is_path_inside(packageRoot.c_str(), directory.c_str())) {
        return root.assign(packageRoot);
    }
    return root.assign(directory);
}

// Shared out-of-memory exit, where `what` names the part that found no room. The scene (when
// already made) and the file's bytes are released, so the record ends empty.
EAssetResult scene_out_of_memory(AssetDB& db, AssetRecord* record, SceneAsset* scene, const char* uri,
                                 const char* what) {
    QEL_LOG_ERROR(kTag, "Out of memory while loading the scene %s: no room for %s.", uri, what);
    if (scene) db.allocator()->make_delete(scene);
    free_bytes(db, record);
    return EAssetResult::OutOfMemory;
}

}  // namespace

// read_scene is registered before load_scene, and load_scene relies on the bytes the first step
// leaves in record->params.
void register_scene_loader(AssetDB& db) {
    db.register_asset_step(EAssetType::Scene, "read_scene", read_scene);
    db.register_asset_step(EAssetType::Scene, "load_scene", load_scene);
    db.loader_entry(EAssetType::Scene).unload = unload_scene;
}

EAssetResult read_scene(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    return read_file_into_record(uri, record);
}

EAssetResult load_scene(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    AssetDB* db = Singleton<AssetDB>::get();
    // Without the database nothing can be allocated or acquired, so this is reported as
    // OutOfMemory and the record is left untouched.
    if (!db) return EAssetResult::OutOfMemory;
    if (!record->params.data || record->params.size == 0) {
        QEL_LOG_ERROR(kTag, "No file content buffer for scene: %s", uri);
        return EAssetResult::InvalidData;
    }
    Allocator* allocator = db->allocator();
    Allocator* heap = memory_globals::system_allocator();
    String directory = path_directory(uri, heap);
    // A uri with no folder part resolves against ".", so the root and the is_path_inside check
    // below always have a folder to compare.
    if (directory.empty() && !directory.assign(".")) {
        return scene_out_of_memory(*db, record, nullptr, uri, "its folder");
    }

    SceneAsset* scene = allocator->make_new<SceneAsset>(allocator);
    if (!scene) return scene_out_of_memory(*db, record, nullptr, uri, "the scene");
    const char* bytes = static_cast<const char*>(record->params.data);
    String root(heap);
    bool urdfConvert = false;
    if (record->fileType == EAssetFileType::Json) {
        bool outOfMemory = false;
        if (!import_scene_json(bytes, record->params.size, *scene, &outOfMemory)) {
            if (outOfMemory) return scene_out_of_memory(*db, record, scene, uri, "what the file holds");
            QEL_LOG_ERROR(kTag, "Scene file is not a valid version 1 scene: %s", uri);
            allocator->make_delete(scene);
            free_bytes(*db, record);
            return EAssetResult::InvalidData;
        }
        // A rootFolder of 0 means the file names no root, so the root becomes the scene's folder
        // followed by a slash.
        const char* folder = scene->rootFolder != 0 ? lookup_string(scene->rootFolder) : nullptr;
        if (!root.assign(directory) || !root.append("/") || !root.append(folder ? folder : "")) {
            return scene_out_of_memory(*db, record, scene, uri, "its asset root");
        }
        // The root a file names is a path it names: it stays inside the scene's
        // folder, or inside the root of the scene that holds this one.
        const char* limit = *current_asset_root() ? current_asset_root() : directory.c_str();
        if (!is_path_inside(limit, root.c_str())) {
            QEL_LOG_ERROR(kTag, "Scene file %s names an asset root outside %s: %s", uri, limit,
                          lookup_string(scene->rootFolder));
            allocator->make_delete(scene);
            free_bytes(*db, record);
            return EAssetResult::InvalidData;
        }
    } else if (record->fileType == EAssetFileType::Urdf) {
        String packageRoot(heap);
        // Links follow the mapping their meshes get: converted when the sub-scene
        // instance (or one above it) asks for conversion.
        const uint32_t meshFlags = db->get_type_flags(EAssetType::Mesh);
        // Either mesh axis flag on the Mesh type turns on conversion for the URDF's links;
        // request_instance_assets raises these flags around a sub-scene's acquire.
        urdfConvert = (meshFlags & (asset_flags::kMeshConvertAxis | asset_flags::kMeshForceAxis)) != 0;
        const EAssetResult imported =
            import_urdf(bytes, record->params.size, ".", *scene, directory.c_str(), &packageRoot, urdfConvert);
        if (imported == EAssetResult::OutOfMemory) return scene_out_of_memory(*db, record, scene, uri, "its links");
        if (imported != EAssetResult::Success) {
            QEL_LOG_ERROR(kTag, "URDF file could not be imported: %s", uri);
            allocator->make_delete(scene);
            free_bytes(*db, record);
            return EAssetResult::InvalidData;
        }
        // urdf_root only fails when a path cannot be built, so this is reported as out of memory.
        if (!urdf_root(directory, packageRoot, root)) {
            return scene_out_of_memory(*db, record, scene, uri, "its asset root");
        }
    } else {
        QEL_LOG_ERROR(kTag, "Unsupported scene format for: %s", uri);
        allocator->make_delete(scene);
        free_bytes(*db, record);
        return EAssetResult::InvalidData;
    }
    // The file's bytes are not needed once imported. Freeing them before resolving means the
    // failure path below only has to delete the scene.
    free_bytes(*db, record);

    EAssetResult resolved;
    {
        // Sub-scenes keep the root of the scene that names them.
        AssetRootScope scope(root.c_str());
        // A converted URDF converts every mesh format alike (glTF and USD only
        // when forced).
        const uint32_t saved = db->get_type_flags(EAssetType::Mesh);
        // The flags are restored straight after resolving and inside the scope, so the raised
        // flags only touch meshes acquired for this scene's references.
        if (urdfConvert) db->set_type_flags(saved | asset_flags::kMeshForceAxis, EAssetType::Mesh);
        resolved = resolve_scene_references(*scene, directory.c_str());
        db->set_type_flags(saved, EAssetType::Mesh);
    }
    // resolved may be OutOfMemory or kSubSceneRefused. Only the first is logged here, because a
    // refusal was already logged where it was decided.
    if (resolved != EAssetResult::Success) {
        if (resolved == EAssetResult::OutOfMemory) {
            QEL_LOG_ERROR(kTag, "Out of memory while loading the scene %s: no room for the names it refers to.", uri);
        }
        // What it acquired are its children and go with it.
        allocator->make_delete(scene);
        return resolved;
    }
    // The record now owns the scene, and unload_scene recognises it by this size.
    record->params.data = scene;
    record->params.size = sizeof(SceneAsset);
    return EAssetResult::Success;
}

EAssetResult unload_scene(const char*, AssetRecord* record) {
    AssetDB* db = Singleton<AssetDB>::get();
    // A loaded record must hold exactly a SceneAsset; anything else is asserted and left unfreed.
    if (is_asset_loaded(record->status)) {
        if (!record->params.data || record->params.size != sizeof(SceneAsset)) {
            QEL_ASSERT_MSG("Incorrect buffer for scene file");
        } else if (db) {
            db->allocator()->make_delete(static_cast<SceneAsset*>(record->params.data));
        }
    } else if (record->params.data && db) {
        // A load that failed after the read step: the file's bytes.
        db->allocator()->deallocate(record->params.data);
    }
    record->params.data = nullptr;
    record->params.size = 0;
    return EAssetResult::Success;
}

}  // namespace qel
