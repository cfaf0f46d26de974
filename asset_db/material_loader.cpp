/*
 * Registers the Material loader with the asset database and turns a uri into a MaterialAsset
 * allocated on the database's allocator, which then becomes the record's data block. load_material
 * chooses by prefix: "name:", "text:" and unknown forms give the default material, "mem:" copies
 * one MaterialAsset from the record's bytes, and importer prefixes go through a converter kept in
 * the shared gImporters table, which set_material_converter fills. unload_material frees that
 * block, and it refuses a later reload for materials built from acquisition data. A converter that
 * is not set when its material loads leaves that material at the default.
 */
#include "asset_db/material_loader.h"

#include <cstring>

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "core/singleton.h"

namespace qel {

namespace {

constexpr const char* kTag = "ASSETDB";

// A null converter makes every material of this prefix the default one, with a warning.
struct ImporterPrefix {
    const char* prefix;
    MaterialConverterFn converter;
};

// In the order the loader tries them.
ImporterPrefix gImporters[] = {{"mtl:", nullptr}, {"gltf:", nullptr}, {"usd:", nullptr}};

// Compares only strlen(prefix) bytes, so "mtl:a.mtl:red" matches "mtl:"; a shorter text fails at
// its terminator.
bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Returns the first matching entry in table order, or null when the uri has no importer prefix.
const ImporterPrefix* importer_of(const char* uri) {
    for (const ImporterPrefix& importer : gImporters) {
        if (starts_with(uri, importer.prefix)) return &importer;
    }
    return nullptr;
}

// The material's bytes came from its acquirer (an importer's handle or a
// MaterialAsset in memory), which the record does not keep past the first load.
bool made_from_acquisition(const char* uri) { return starts_with(uri, "mem:") || importer_of(uri) != nullptr; }

}  // namespace

void register_material_loader(AssetDB& db) {
    db.register_asset_step(EAssetType::Material, "load_material", load_material);
    db.loader_entry(EAssetType::Material).unload = unload_material;
}

// The whole prefix must match, colon included: "mtl" without the colon returns false and changes
// nothing.
bool set_material_converter(const char* prefix, MaterialConverterFn converter) {
    if (!prefix) return false;
    for (ImporterPrefix& importer : gImporters) {
        if (std::strcmp(prefix, importer.prefix) == 0) {
            importer.converter = converter;
            return true;
        }
    }
    return false;
}

// Value-initialising first resets every field, overrides included, before the sampler is set;
// without a database the sampler stays 0.
void init_default_material(MaterialAsset* material) {
    *material = MaterialAsset{};
    AssetDB* db = Singleton<AssetDB>::get();
    material->sampler = db ? db->acquire("default_sampler", EAssetType::Sampler, kNoAssetVariant, AssetParams{}, 0, true)
                           : 0;
}

// The block is made before choosing a branch, so every branch fills the same fresh MaterialAsset.
// On out of memory the record is left as it was.
EAssetResult load_material(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    AssetDB* db = Singleton<AssetDB>::get();
    const char* text = uri ? uri : "";
    MaterialAsset* material = db ? db->allocator()->make_new<MaterialAsset>() : nullptr;
    if (!material) {
        QEL_ASSERT_MSG("Material Loader: Out of memory.");
        QEL_LOG_ERROR(kTag, "Failed to create material for: %s", text);
        return EAssetResult::OutOfMemory;
    }
    const size_t length = std::strlen(text);

    if (length > 4 && starts_with(text, "name:")) {
        init_default_material(material);
    } else if (length > 4 && starts_with(text, "text:")) {
        QEL_LOG_WARNING(kTag, "Text-based materials not yet implemented, using default for: %s", text);
        init_default_material(material);
    } else if (starts_with(text, "mem:")) {
        // The copy needs exactly sizeof(MaterialAsset) bytes; any other size, or no data, gives
        // the default.
        if (record->params.data && record->params.size == sizeof(MaterialAsset)) {
            std::memcpy(static_cast<void*>(material), record->params.data, sizeof(MaterialAsset));
        } else {
            QEL_LOG_WARNING(kTag, "Memory-based material without valid buffer data, using default for: %s", text);
            init_default_material(material);
        }
    } else if (const ImporterPrefix* importer = importer_of(text)) {
        // The material name follows the next colon after the prefix: "gltf:scene.gltf:Red" gives
        // "Red", and "gltf:scene.gltf" gives "".
        const char* colon = std::strchr(text + std::strlen(importer->prefix), ':');
        const char* name = colon ? colon + 1 : "";
        const bool converted =
            importer->converter && importer->converter(material, record->params.size, record->params.data, text, name);
        if (!converted) {
            QEL_LOG_WARNING(kTag, "Importer material without valid data, using default for: %s", text);
            init_default_material(material);
        }
    } else {
        init_default_material(material);
    }

    // Replaces the acquisition bytes or importer handle in the record, which from here on refers
    // only to the new block.
    record->params.data = material;
    record->params.size = sizeof(MaterialAsset);
    return EAssetResult::Success;
}

// The block is freed and the record cleared before the uri is checked, so even the AssetWrongState
// result leaves no data behind.
EAssetResult unload_material(const char* uri, AssetRecord* record) {
    if (!record->params.data) return EAssetResult::Success;
    AssetDB* db = Singleton<AssetDB>::get();
    if (db) db->allocator()->make_delete(static_cast<MaterialAsset*>(record->params.data));
    record->params.data = nullptr;
    record->params.size = 0;
    if (uri && made_from_acquisition(uri)) {
        // Loading again would convert a handle the importer has long freed.
        QEL_LOG_INFO(kTag, "Material made from its acquirer's data cannot be reloaded once unloaded: %s", uri);
        return EAssetResult::AssetWrongState;
    }
    return EAssetResult::Success;
}

}  // namespace qel
