/*
 * Gives converters their start: a value-initialised MaterialAsset, and the default sampler
 * acquired from the AssetDB singleton, or 0 without one.
 */
#include "asset_db/asset_db.h"
#include "core/singleton.h"
#include "importers/material_converters.h"

namespace qel {

void reset_importer_material(MaterialAsset& out) { out = MaterialAsset{}; }

uint64_t acquire_default_sampler() {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return 0;
    return db->acquire("default_sampler", EAssetType::Sampler, kNoAssetVariant, AssetParams{}, 0, true);
}

}  // namespace qel
