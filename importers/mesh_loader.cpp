/*
 * Connects mesh assets to the asset database. It registers the read, load, smooth, tangent and
 * meshlet steps plus an unload handler, and it dispatches by file type to the OBJ, STL, glTF and
 * USD importers. The read step stores each importer's parsed payload in the record's params. The
 * load step hands that payload to the matching import function and writes back whatever size and
 * data it returns, normally a MeshAsset. The later steps act only on a params block exactly the
 * size of a MeshAsset. Both file steps limit the asset root to the model's own folder.
 */
#include "importers/mesh_loader.h"

#include "asset_db/asset_db.h"
#include "asset_db/asset_root.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "importers/gltf_importer.h"
#include "importers/importer_common.h"
#include "importers/obj_importer.h"
#include "importers/stl_importer.h"
#include "importers/usd_importer.h"
#include "processing/mesh_normals.h"
#include "processing/mesh_smoothing.h"
#include "processing/meshlet_packing.h"

namespace qel {
namespace {

constexpr const char* kTag = "ASSETDB";
constexpr const char* kLoaderTag = "Mesh Loader";

// The four USD file types, checked by read, load and unload alike.
bool is_usd(EAssetFileType type) {
    return type == EAssetFileType::Usd || type == EAssetFileType::Usda || type == EAssetFileType::Usdc ||
           type == EAssetFileType::Usdz;
}

// Null unless params hold a block of exactly MeshAsset's size. A stage read but never imported is
// turned away this way, so the processing steps report InvalidData for it.
MeshAsset* mesh_of(const AssetRecord* record) {
    if (!record->params.data || record->params.size != sizeof(MeshAsset)) return nullptr;
    return static_cast<MeshAsset*>(record->params.data);
}

void log_unsupported(EAssetFileType type, const char* uri) {
    QEL_LOG_WARNING(kTag, "Unsupported mesh file extension: %s for file: %s", asset_file_type_extension(type), uri);
}

}  // namespace

// The steps are registered in the order read, load, smooth, tangents, meshlets.
void register_mesh_loader(AssetDB& db) {
    db.register_asset_step(EAssetType::Mesh, "read_mesh", read_mesh);
    db.register_asset_step(EAssetType::Mesh, "load_mesh", load_mesh);
    db.register_asset_step(EAssetType::Mesh, "smooth_mesh", smooth_mesh);
    db.register_asset_step(EAssetType::Mesh, "evaluate_mesh_tangents", evaluate_mesh_tangents);
    db.register_asset_step(EAssetType::Mesh, "repack_mesh_as_meshlets", repack_mesh_as_meshlets);
    db.loader_entry(EAssetType::Mesh).unload = unload_mesh;
}

// A null uri or a missing file gives UriNotFound. On any failure the record's params are left as
// they were.
EAssetResult read_mesh(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    if (!uri || !path_exists(uri)) {
        QEL_LOG_WARNING(kTag, "Mesh file does not exist: %s", uri ? uri : "");
        return EAssetResult::UriNotFound;
    }
    String directory = path_directory(uri, memory_globals::system_allocator());
    // A model loaded on its own may reach its own folder only.
    AssetRootScope root(directory.empty() ? "." : directory.c_str());
    uint32_t size = 0;
    void* data = nullptr;
    EAssetResult result = EAssetResult::InvalidData;
    switch (record->fileType) {
        case EAssetFileType::Obj: result = load_obj_file(uri, directory.c_str(), size, data); break;
        case EAssetFileType::Stl: result = load_stl_file(uri, directory.c_str(), size, data); break;
        case EAssetFileType::Gltf:
        case EAssetFileType::Glb: result = load_gltf_file(uri, directory.c_str(), size, data); break;
        default:
            if (!is_usd(record->fileType)) {
                log_unsupported(record->fileType, uri);
                return EAssetResult::InvalidData;
            }
            result = load_usd_stage(uri, directory.c_str(), size, data);
            break;
    }
    if (result != EAssetResult::Success) return result;
    record->params.size = size;
    record->params.data = data;
    return EAssetResult::Success;
}

EAssetResult load_mesh(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t) {
    String directory = path_directory(uri, memory_globals::system_allocator());
    AssetRootScope root(directory.empty() ? "." : directory.c_str());
    // Conversion is asked for through the record's flags or the kind's flags, and forcing only
    // through the kind's flags. OBJ and STL treat either one as a single switch. glTF and USD
    // receive only `forced`, and an asked conversion only logs a warning.
    const bool convert = ((record->flags | kindFlags) & asset_flags::kMeshConvertAxis) != 0;
    const bool forced = (kindFlags & asset_flags::kMeshForceAxis) != 0;
    uint32_t size = record->params.size;
    void* data = record->params.data;
    EAssetResult result = EAssetResult::InvalidData;
    switch (record->fileType) {
        case EAssetFileType::Obj:
            result = import_obj_mesh(uri, directory.c_str(), convert || forced, size, data);
            break;
        case EAssetFileType::Stl:
            result = import_stl_mesh(uri, directory.c_str(), convert || forced, size, data);
            break;
        case EAssetFileType::Gltf:
        case EAssetFileType::Glb:
            result = import_gltf_mesh(uri, directory.c_str(), forced, size, data);
            if (convert) {
                QEL_LOG_WARNING(kLoaderTag, "Mesh asset: %s - Direct axis conversion not allowed for GLTF/GLB files.",
                                uri);
            }
            if (forced) {
                QEL_LOG_INFO(kLoaderTag, "Mesh asset: %s - Axis conversion has been forced on this GLTF/GLB file.",
                             uri);
            }
            break;
        default:
            if (!is_usd(record->fileType)) {
                log_unsupported(record->fileType, uri);
                return EAssetResult::InvalidData;
            }
            // The importer consumes the stage whatever the outcome.
            result = import_usd_stage(uri, directory.c_str(), forced, size, data);
            // The stage is already consumed, so nothing of it is kept for unload to free.
            if (result != EAssetResult::Success) {
                size = 0;
                data = nullptr;
            }
            if (convert) {
                QEL_LOG_WARNING(kLoaderTag,
                                "Mesh asset: %s - Direct axis conversion not allowed for USD files, the stage's "
                                "upAxis is used.",
                                uri);
            }
            if (forced) {
                QEL_LOG_INFO(kLoaderTag, "Mesh asset: %s - Axis conversion has been forced on this USD file.", uri);
            }
            break;
    }
    // An importer that consumed its parsed file on failure has cleared size and data.
    record->params.size = size;
    record->params.data = data;
    return result;
}

EAssetResult smooth_mesh(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t) {
    MeshAsset* mesh = mesh_of(record);
    if (!mesh) {
        QEL_LOG_ERROR(kTag, "Invalid mesh asset for smoothing: %s", uri);
        return EAssetResult::InvalidData;
    }
    // Smoothing runs only when kMeshSmooth is set on the record or the kind. Its failure is
    // reported as out of memory.
    if (((record->flags | kindFlags) & asset_flags::kMeshSmooth) != 0 && !smooth_mesh_normals(*mesh)) {
        QEL_LOG_ERROR(kTag, "Out of memory while smoothing %s: no room to weld %u vertices", uri,
                      mesh->vertices.size());
        return EAssetResult::OutOfMemory;
    }
    return EAssetResult::Success;
}

EAssetResult evaluate_mesh_tangents(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    MeshAsset* mesh = mesh_of(record);
    if (!mesh) {
        QEL_LOG_ERROR(kTag, "Invalid mesh asset for tangent evaluation: %s", uri);
        return EAssetResult::InvalidData;
    }
    // Tangents are computed for every valid mesh, and this step cannot fail.
    compute_mesh_tangents(*mesh);
    return EAssetResult::Success;
}

EAssetResult repack_mesh_as_meshlets(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    MeshAsset* mesh = mesh_of(record);
    if (!mesh) {
        QEL_LOG_ERROR(kTag, "Invalid mesh asset for meshlet creation: %s", uri);
        return EAssetResult::InvalidData;
    }
    if (!pack_mesh_meshlets(*mesh)) {
        QEL_LOG_ERROR(kTag, "Out of memory while packing the meshlets of %s (%u indices)", uri,
                      mesh->indices.size());
        return EAssetResult::OutOfMemory;
    }
    return EAssetResult::Success;
}

// Also what a failed load left: the database hands it here.
EAssetResult unload_mesh(const char*, AssetRecord* record) {
    // Only loaded or failed records free their payload: a MeshAsset through its own allocator, or
    // a USD stage that was never imported. Any other status only clears params.
    if (is_asset_loaded(record->status) || record->status == EAssetStatus::Failed) {
        if (MeshAsset* mesh = mesh_of(record)) {
            mesh->allocator->make_delete(mesh);
        } else if (is_usd(record->fileType) && record->params.data && record->params.size == sizeof(UsdParsedStage)) {
            // A stage read but never imported.
            destroy_usd_parsed_stage(static_cast<UsdParsedStage*>(record->params.data));
        }
    }
    // Cleared in every case, so a record never keeps a pointer to a freed payload.
    record->params.data = nullptr;
    record->params.size = 0;
    return EAssetResult::Success;
}

}  // namespace qel
