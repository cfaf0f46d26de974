/*
 * Registers the Primitive asset kind and turns a uri naming a shape into a MeshAsset held in the
 * record. The instantiate step picks a generator, fills the mesh, adds tangents and packs
 * meshlets, and only then stores the mesh in record->params; any failure deletes the mesh so the
 * record holds nothing. Unloading deletes the stored mesh through the same AssetDB allocator and
 * clears the params.
 */
#include "processing/primitive_loader.h"

#include <cstring>

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "core/singleton.h"
#include "processing/mesh_asset.h"
#include "processing/mesh_normals.h"
#include "processing/meshlet_packing.h"
#include "processing/primitives.h"

namespace qel {

void register_primitive_loader(AssetDB& db) {
    db.register_asset_step(EAssetType::Primitive, "instantiate_primitive", instantiate_primitive);
    db.loader_entry(EAssetType::Primitive).unload = unload_primitive;
}

EAssetResult instantiate_primitive(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return EAssetResult::OutOfMemory;
    // A null uri compares as the empty name, so it ends as an unknown primitive and InvalidData.
    const char* name = uri ? uri : "";
    // Each lambda captures nothing, so it converts to this plain function pointer while fixing the
    // shape's size and segment count, such as 128 segments for the sphere.
    bool (*generate)(MeshAsset*) = nullptr;
    if (std::strcmp(name, "box") == 0) {
        generate = [](MeshAsset* m) { return generate_box_mesh(m, 1.0f); };
    } else if (std::strcmp(name, "sphere") == 0) {
        generate = [](MeshAsset* m) { return generate_sphere_mesh(m, 1.0f, 128); };
    } else if (std::strcmp(name, "plane") == 0) {
        generate = [](MeshAsset* m) { return generate_plane_mesh(m, 1.0f, 1.0f); };
    } else if (std::strcmp(name, "cylinder") == 0) {
        generate = [](MeshAsset* m) { return generate_cylinder_mesh(m, 1.0f, 2.0f, 64); };
    } else if (std::strcmp(name, "capsule") == 0) {
        generate = [](MeshAsset* m) { return generate_capsule_mesh(m, 1.0f, 2.0f, 64); };
    }
    if (!generate) {
        QEL_LOG_WARNING("ASSETDB", "Unknown primitive type: %s. Supported types: box, sphere, plane, cylinder and capsule.",
                        name);
        return EAssetResult::InvalidData;
    }
    // The mesh is built with the database's allocator, the same one every delete here and in
    // unload_primitive uses.
    MeshAsset* mesh = db->allocator()->make_new<MeshAsset>(db->allocator());
    if (!mesh) {
        QEL_LOG_ERROR("ASSETDB", "Out of memory while generating primitive %s: no room for its mesh", name);
        return EAssetResult::OutOfMemory;
    }
    if (!generate(mesh)) {
        QEL_LOG_ERROR("ASSETDB", "Out of memory while generating primitive %s", name);
        db->allocator()->make_delete(mesh);
        return EAssetResult::OutOfMemory;
    }
    // Tangents are computed on the generator's plain index list, before packing rewrites it into
    // 64-triangle meshlets padded with (0, 0, 0).
    compute_mesh_tangents(*mesh);
    if (!pack_mesh_meshlets(*mesh)) {
        QEL_LOG_ERROR("ASSETDB", "Out of memory while packing the meshlets of primitive %s (%u indices)", name,
                      mesh->indices.size());
        db->allocator()->make_delete(mesh);
        return EAssetResult::OutOfMemory;
    }
    record->params.data = mesh;
    record->params.size = sizeof(MeshAsset);
    return EAssetResult::Success;
}

EAssetResult unload_primitive(const char*, AssetRecord* record) {
    // Only a loaded record's data is deleted; the params are cleared in every case, so a second
    // unload finds nothing to free.
    if (is_asset_loaded(record->status) && record->params.data) {
        if (AssetDB* db = Singleton<AssetDB>::get()) {
            db->allocator()->make_delete(static_cast<MeshAsset*>(record->params.data));
        }
    }
    record->params.data = nullptr;
    record->params.size = 0;
    return EAssetResult::Success;
}

}  // namespace qel
