/*
 * Connects the USD reader to the asset database in two stages plus a material converter.
 * load_usd_stage opens the stage and returns it in a UsdParsedStage made by the importer
 * allocator. import_usd_stage takes that payload, bakes the stage into a MeshAsset, and destroys
 * the stage. Each material is requested by name with a UsdMaterialParams block pointing at the
 * open stage, which convert_usd_material later reads to fill a MaterialAsset. The callback tables
 * reach the static functions here through a void* user pointer. std::bad_alloc from the reader is
 * caught at each boundary and becomes OutOfMemory or a failed conversion.
 */
#include "importers/usd_importer.h"

#include <new>
#include <string>

#include "asset_db/importer_requests.h"
#include "asset_db/material_loader.h"
#include "core/log.h"
#include "importers/importer_common.h"
#include "importers/material_converters.h"
#include "importers/usd/usd_material_import.h"
#include "importers/usd/usd_mesh_import.h"

namespace qel {
namespace {

constexpr const char* kTag = "USD Importer";

// Points at the directory passed to import_usd_stage, or at an empty literal when that was null.
struct MaterialRequestContext {
    const char* directory;
};

// `params` lives on this function's stack, so the block handed to request_material_by_name is
// valid only for the length of that call.
AssetRef request_usd_material(void* user, const usd::Stage& stage, const char* name, const char* materialPath,
                              bool doubleSided) {
    const auto* context = static_cast<const MaterialRequestContext*>(user);
    UsdMaterialParams params{&stage, materialPath, context->directory, doubleSided};
    AssetParams block;
    block.size = sizeof(UsdMaterialParams);
    block.data = &params;
    return request_material_by_name("usd", context->directory, name, block);
}

// The user pointer is ignored; every Mesh without a material gets the shared default.
AssetRef default_usd_material(void*) { return acquire_default_material(); }

// Texture services for one material conversion. Package entries registered as
// embedded textures point at bytes that live only during the conversion: the
// ones that did not load are dropped before those bytes go.
struct TextureContext {
    AssetDB* db;
    // The record current when conversion began; unloaded embedded textures are unlinked from it
    // afterwards.
    AssetRef parent;
    // Every ref that register_embedded_texture added during this conversion, checked after the
    // conversion ends.
    Vector<AssetRef> registered;
};

AssetRef texture_from_path(void*, const char* path, const char* directory, bool srgb) {
    return request_texture_from_path(path, directory, srgb);
}

// True only when a texture record of that name and colour variant has a known kind and has not
// failed.
bool has_texture(void* user, const char* name, bool srgb) {
    auto* context = static_cast<TextureContext*>(user);
    const AssetRecord* record =
        context->db->find_record(make_asset_ref(name, EAssetType::Texture, texture_colour_variant(srgb)));
    return record->kind != EAssetType::Unknown && record->status != EAssetStatus::Failed;
}

void register_embedded(void* user, const char* name, const uint8_t* bytes, size_t size, bool srgb) {
    auto* context = static_cast<TextureContext*>(user);
    // AssetParams holds a 32-bit size, so a larger block is skipped and no texture is registered.
    if (size > UINT32_MAX) return;
    AssetParams params;
    params.size = static_cast<uint32_t>(size);
    params.data = const_cast<uint8_t*>(bytes);
    register_embedded_texture(name, params, srgb, context->registered);
}

AssetRef arm_texture(void*, AssetRef occlusion, AssetRef roughness, AssetRef metalness, bool noMetalness) {
    return request_arm_texture(occlusion, roughness, metalness, noMetalness);
}

}  // namespace

void destroy_usd_parsed_stage(UsdParsedStage* parsed) {
    if (parsed) parsed->allocator->make_delete(parsed);
}

// The directory argument is unused; the stage resolves its own paths.
EAssetResult load_usd_stage(const char* path, const char*, uint32_t& size, void*& data) {
    Allocator* allocator = importer_allocator();
    if (!allocator) return EAssetResult::InvalidData;
    std::unique_ptr<usd::Stage> stage;
    try {
        stage = open_usd_stage(path);
    } catch (const std::bad_alloc&) {
        // The reader's standard containers: running out of memory fails this file only.
        QEL_LOG_ERROR(kTag, "Out of memory while reading the USD stage %s.", path);
        return EAssetResult::OutOfMemory;
    }
    // A null stage from open_usd_stage means the file was refused, which is InvalidData.
    if (!stage) return EAssetResult::InvalidData;
    auto* parsed = allocator->make_new<UsdParsedStage>();
    if (!parsed) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading the USD stage %s.", path);
        return EAssetResult::OutOfMemory;
    }
    parsed->allocator = allocator;
    parsed->stage = std::move(stage);
    // The payload is handed back through size and data; import_usd_stage checks that size before
    // casting.
    size = sizeof(UsdParsedStage);
    data = parsed;
    return EAssetResult::Success;
}

EAssetResult import_usd_stage(const char* path, const char* directory, bool forced, uint32_t& size, void*& data) {
    auto* parsed = static_cast<UsdParsedStage*>(data);
    if (!parsed || size != sizeof(UsdParsedStage)) return EAssetResult::InvalidData;
    // The out-parameters are cleared before any work, so they stay empty on every failure below
    // and are set again only on success.
    size = 0;
    data = nullptr;
    Allocator* allocator = parsed->allocator;
    MaterialRequestContext context{directory ? directory : ""};
    UsdMaterialRequests requests;
    requests.user = &context;
    requests.request_material = request_usd_material;
    requests.default_material = default_usd_material;
    // The mesh is allocated before the import runs. If that fails, the stage is still destroyed
    // below.
    MeshAsset* mesh = allocator->make_new<MeshAsset>(allocator);
    // Stays InvalidData when the payload carries no stage.
    EAssetResult result = EAssetResult::InvalidData;
    if (!mesh) {
        QEL_LOG_ERROR(kTag, "Out of memory while importing the USD stage %s: no room for its mesh.", path);
        result = EAssetResult::OutOfMemory;
    } else if (parsed->stage) {
        try {
            result = import_usd_stage_mesh(*parsed->stage, context.directory, forced, requests, *mesh);
        } catch (const std::bad_alloc&) {
            // The stage's standard containers: the mesh half made goes with it.
            QEL_LOG_ERROR(kTag, "Out of memory while importing the USD stage %s.", path);
            result = EAssetResult::OutOfMemory;
        }
    }
    // The stage is freed on every path past the size check, before the mesh is returned. A
    // material block pointing at it is no longer usable after this.
    destroy_usd_parsed_stage(parsed);
    if (result != EAssetResult::Success) {
        allocator->make_delete(mesh);
        return result;
    }
    size = sizeof(MeshAsset);
    data = mesh;
    return EAssetResult::Success;
}

// Fills `out` from the stage's Material prim named in the params block; the last argument is
// unused.
bool convert_usd_material(MaterialAsset* out, uint32_t size, void* data, const char* uri, const char*) {
    const auto* params = static_cast<const UsdMaterialParams*>(data);
    AssetDB* db = Singleton<AssetDB>::get();
    if (!out || !db || !params || size != sizeof(UsdMaterialParams) || !params->stage || !params->materialPath) {
        QEL_LOG_WARNING(kTag, "Material %s has no valid material handle.", uri ? uri : "");
        return false;
    }
    // An empty path with doubleSided set needs no stage access: it is the default material, drawn
    // from both sides.
    if (params->doubleSided && params->materialPath[0] == '\0') {
        // The default material, drawn from both sides.
        init_default_material(out);
        out->sidedness = EMaterialSidedness::Double;
        return true;
    }
    // The registered list uses the database allocator; the parent is taken once, before
    // conversion.
    TextureContext context{db, db->current_parent(), Vector<AssetRef>(db->allocator())};
    UsdTextureRequests textures;
    textures.user = &context;
    textures.texture_from_path = texture_from_path;
    textures.has_texture = has_texture;
    textures.register_embedded = register_embedded;
    textures.arm_texture = arm_texture;
    textures.defaultSampler = acquire_default_sampler();
    bool ok = false;
    try {
        ok = convert_usd_material(*params->stage, params->materialPath, uri, params->directory, textures, *out);
    } catch (const std::bad_alloc&) {
        // The stage's standard containers; the textures registered so far are dropped below.
        QEL_LOG_ERROR(kTag, "Out of memory while reading the USD material %s.", uri ? uri : "");
    }
    // This runs whether conversion succeeded, failed, or threw bad_alloc. A parent of 0 means
    // there is no link to remove, so only the release happens.
    for (AssetRef ref : context.registered) {
        const AssetRecord* record = db->find_record(ref);
        if (record->kind != EAssetType::Unknown && !is_asset_loaded(record->status)) {
            if (context.parent != 0) db->remove_child(context.parent, ref);
            db->release(ref, true);
        }
    }
    // For double-sided Meshes the call always succeeds. A failed conversion falls back to the
    // default material, so the Mesh still draws.
    if (params->doubleSided) {
        // A double-sided Mesh is drawn so whatever became of its material.
        if (!ok) init_default_material(out);
        out->sidedness = EMaterialSidedness::Double;
        ok = true;
    }
    return ok;
}

}  // namespace qel
