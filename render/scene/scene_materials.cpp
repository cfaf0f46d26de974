// RenderingScene: the material table, one record per (material, override) pair,
// with its textures and sampler registered in the bindless tables.
#include <cstring>

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "gpu/shader_library.h"
#include "render/scene/gpu_material.h"
#include "render/scene/rendering_scene.h"

namespace qel {

MaterialAsset RenderingScene::resolve_material(AssetRef material, AssetRef override) const {
    MaterialAsset value;  // the default material stands in for a missing one
    AssetDB* db = Singleton<AssetDB>::get();
    if (material != 0 && db) {
        const AssetRecord* record = db->find_record(material);
        if (record->status == EAssetStatus::Ready && record->params.data)
            value = *static_cast<const MaterialAsset*>(record->params.data);
        else
            QEL_ASSERT_MSG("Rendering Scene: Failed to fetch material.");
    }
    if (override != 0 && db) {
        const AssetParams* data = db->try_get_data(override);
        if (data->data)
            apply_material_override(value, *static_cast<const MaterialAsset*>(data->data));
        else
            QEL_ASSERT_MSG("Rendering Scene: Failed to query material override");
    }
    if (value.sampler == 0) value.sampler = mDefaultSampler;
    return value;
}

uint32_t RenderingScene::add_material(AssetRef material, AssetRef override) {
    const uint64_t key = hash_combine(material, override);
    auto found = mMaterialTable.find(key);
    if (found != mMaterialTable.end()) return found->value;
    const uint32_t index = mMaterialTable.size();
    // The record's room first: a table entry must never name a missing record.
    if (index >= mMaterials.size() && !mMaterials.resize(index + 1)) {
        QEL_LOG_ERROR("RenderingScene", "Out of memory: no room for the records of %u materials.", index + 1);
        return kNoMaterialIndex;
    }
    uint32_t* entry = mMaterialTable.find_or_insert(key);
    if (!entry) {
        QEL_LOG_ERROR("RenderingScene", "Out of memory: no room for material %u in the material table.", index + 1);
        mMaterials.shrink(index);
        return kNoMaterialIndex;
    }
    *entry = index;
    const MaterialAsset value = resolve_material(material, override);
    MaterialSlots slots;
    slots.albedoTexture = mTextures.add_texture(value.albedoTexture);
    slots.normalTexture = mTextures.add_texture(value.normalTexture);
    slots.armTexture = mTextures.add_texture(value.armTexture);
    slots.emissionTexture = mTextures.add_texture(value.emissionTexture);
    slots.sampler = mTextures.add_sampler(value.sampler);
    GpuMaterial record{};
    pack_gpu_material(value, slots, record);
    mMaterials[index] = record;
    mDirtyMaterials.add(index);
    return index;
}

void RenderingScene::update_materials(AssetRef material, AssetRef override) {
    auto found = mMaterialTable.find(hash_combine(material, override));
    if (found == mMaterialTable.end()) return;
    const MaterialAsset value = resolve_material(material, override);
    GpuMaterial& record = mMaterials[found->value];
    GpuMaterial updated = record;
    MaterialSlots slots;  // the texture slots keep their values
    slots.albedoTexture = record.albedoTexture;
    slots.armTexture = record.armTexture;
    slots.normalTexture = record.normalTexture;
    slots.emissionTexture = record.emissionTexture;
    // Samplers are made when the scene is uploaded: one registered now would
    // name a slot with no sampler behind it.
    slots.sampler = mTextures.find_sampler(value.sampler);
    const bool samplerMissing = slots.sampler == kGpuSlotNone;
    if (samplerMissing) slots.sampler = record.samplerSlot;
    pack_gpu_material(value, slots, updated);
    if (std::memcmp(&updated, &record, sizeof(record)) == 0) return;
    if (samplerMissing)
        QEL_LOG_WARNING("Rendering Scene", "A material update names a sampler the scene did not load; the material keeps its sampler.");
    const uint32_t index = found->value;
    const uint32_t flags = gpu_instance_flags(updated);
    const bool flagsChanged = flags != gpu_instance_flags(record);
    record = updated;
    mDirtyMaterials.add(index);
    if (!flagsChanged) return;
    // The instances' copy of the material's flags (batching reads them).
    for (uint32_t i = 0; i < mInstances.size(); ++i) {
        if (mInstances[i].materialIndex != index) continue;
        mInstances[i].flags = flags;
        mDirtyInstances.add(i);
    }
}

}  // namespace qel
