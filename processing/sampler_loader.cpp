/*
 * Registers the Sampler asset kind. Its load step turns the asset's name into a SamplerDesc
 * allocated from the AssetDB allocator and stored in the record's params, and its unload frees
 * that desc through the same allocator and clears the params.
 */
#include "processing/sampler_loader.h"

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "core/singleton.h"
#include "gpu/sampler_desc.h"
#include "processing/sampler_names.h"

namespace qel {

void register_sampler_loader(AssetDB& db) {
    db.register_asset_step(EAssetType::Sampler, "load_sampler", load_sampler);
    db.loader_entry(EAssetType::Sampler).unload = unload_sampler;
}

EAssetResult load_sampler(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    AssetDB* db = Singleton<AssetDB>::get();
    // Without an AssetDB there is no allocator, so the case is handled as a failed allocation.
    SamplerDesc* desc = db ? db->allocator()->make_new<SamplerDesc>() : nullptr;
    if (!desc) {
        QEL_ASSERT_MSG("AssetDB: Allocation failed.");
        return EAssetResult::OutOfMemory;
    }
    // False here means the name's token storage could not grow, so the partly filled desc is freed
    // before returning.
    if (!sampler_desc_from_name(uri, desc)) {
        QEL_LOG_ERROR("AssetDB", "Out of memory while reading sampler name %s", uri ? uri : "");
        db->allocator()->make_delete(desc);
        return EAssetResult::OutOfMemory;
    }
    record->params.data = desc;
    record->params.size = sizeof(SamplerDesc);
    return EAssetResult::Success;
}

EAssetResult unload_sampler(const char*, AssetRecord* record) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (record->params.data && db) db->allocator()->make_delete(static_cast<SamplerDesc*>(record->params.data));
    // The params are cleared whether or not a desc was freed, so the record never keeps a pointer
    // to freed memory.
    record->params.data = nullptr;
    record->params.size = 0;
    return EAssetResult::Success;
}

}  // namespace qel
