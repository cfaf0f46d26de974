/*
 * Implements the four load steps and the unload hook of the IBL asset kind, each step handing its
 * product to the next through the record's params. read_ibl leaves the file's bytes, load_ibl
 * swaps them for a decoded TextureAsset, and convert_ibl swaps that for an IBLAsset whose two
 * child textures it acquires from the AssetDB singleton. process_ibl then fills those textures and
 * the IBLAsset's tables in place. When decoding or GPU work fails, the step frees what params held
 * and clears them, and params.size is always a byte estimate saturated at 32 bits.
 */
#include "processing/ibl_loader.h"

#include <cinttypes>
#include <cstdio>

#include "asset_db/asset_db.h"
#include "asset_db/scene_asset.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "processing/ibl_asset.h"
#include "processing/image_decoder.h"
#include "processing/texture_processor.h"

namespace qel {

namespace {

constexpr const char* kTag = "ASSETDB";

// The AssetDB singleton's allocator, or null when there is no AssetDB, in which case the read and
// load steps return InvalidData.
Allocator* db_allocator() {
    AssetDB* db = Singleton<AssetDB>::get();
    return db ? db->allocator() : nullptr;
}

void clear_data(AssetRecord* record) {
    record->params.data = nullptr;
    record->params.size = 0;
}

// Saturates instead of truncating: 5 GiB (0x140000000) becomes 0xFFFFFFFF, not the 1 GiB a plain
// cast would keep.
uint32_t clamp_size(uint64_t size) { return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size); }

// Deletes through the allocator the object itself holds; null is ignored, so failure paths can
// call it without checking.
void destroy(IBLAsset* ibl) {
    if (ibl) ibl->allocator->make_delete(ibl);
}

void destroy(TextureAsset* texture) {
    if (texture) texture->allocator->make_delete(texture);
}

// A child texture counts only once its record is a loaded texture; anything else gives null, which
// the steps treat as failure.
TextureAsset* texture_of(AssetDB& db, AssetRef ref) {
    const AssetRecord* record = db.find_record(ref);
    if (record->kind != EAssetType::Texture || !is_asset_loaded(record->status)) return nullptr;
    return static_cast<TextureAsset*>(record->params.data);
}

// Both child textures' serialized sizes plus the IBLAsset struct; process_ibl adds the
// distribution table on top.
uint64_t converted_size(const TextureAsset& radiance, const TextureAsset& prefiltered) {
    return uint64_t(prefiltered.serialized_size()) + radiance.serialized_size() + sizeof(IBLAsset);
}

// A job the device could not make resources for failed for lack of memory,
// not for its input: the scene that needs the map is refused, not drawn without it.
EAssetResult device_result(const TextureProcessor* processor) {
    return processor && processor->device_refused() ? EAssetResult::OutOfMemory : EAssetResult::InvalidData;
}

}  // namespace

void register_ibl_loader(AssetDB& db) {
    db.register_asset_step(EAssetType::IBL, "read_ibl", read_ibl);
    db.register_asset_step(EAssetType::IBL, "load_ibl", load_ibl);
    db.register_asset_step(EAssetType::IBL, "convert_ibl", convert_ibl);
    db.register_asset_step(EAssetType::IBL, "process_ibl", process_ibl);
    db.loader_entry(EAssetType::IBL).unload = unload_ibl;
}

// The whole file becomes the record's data, owned by the AssetDB allocator; a file over 4 GiB
// cannot be described by the 32-bit size, so its block is freed and the step fails.
EAssetResult read_ibl(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    Allocator* allocator = db_allocator();
    if (!record || !allocator) return EAssetResult::InvalidData;
    FileBlock block;
    const EFileResult read = read_file(uri, block, allocator);
    if (read != EFileResult::Success) return file_result_to_asset_result(read);
    if (block.size > 0xFFFFFFFFull) {
        allocator->deallocate(block.data);
        return EAssetResult::InvalidData;
    }
    record->params.data = block.data;
    record->params.size = static_cast<uint32_t>(block.size);
    return EAssetResult::Success;
}

// The file bytes are freed and params cleared before the decode result is checked, so a failed
// decode leaves the record holding nothing and deletes the half-built texture.
EAssetResult load_ibl(const char*, AssetRecord* record, uint32_t, uint32_t) {
    Allocator* allocator = db_allocator();
    if (!record || !allocator) return EAssetResult::InvalidData;
    TextureAsset* texture = allocator->make_new<TextureAsset>(allocator);
    if (!texture) return EAssetResult::OutOfMemory;
    const EAssetResult decoded =
        decode_image_from_memory(record->fileType, static_cast<const uint8_t*>(record->params.data), record->params.size,
                                 true, texture, allocator);
    if (record->params.data) allocator->deallocate(record->params.data);
    clear_data(record);
    if (decoded != EAssetResult::Success) {
        destroy(texture);
        return decoded;
    }
    record->params.data = texture;
    record->params.size = clamp_size(uint64_t(texture->bytes.size()) + sizeof(TextureAsset));
    return EAssetResult::Success;
}

EAssetResult convert_ibl(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!record || !db || !record->params.data) return EAssetResult::InvalidData;
    Allocator* allocator = db->allocator();
    TextureAsset* source = static_cast<TextureAsset*>(record->params.data);
    IBLAsset* ibl = allocator->make_new<IBLAsset>(allocator);
    if (!ibl) return EAssetResult::OutOfMemory;

    // Child names come from the IBL's own ref as 16 uppercase hex digits, e.g. ref 0x1A gives
    // "ibl_rad:000000000000001A", 24 characters, well inside the 64-byte buffers.
    const AssetRef self = make_asset_ref(uri, EAssetType::IBL, kNoAssetVariant);
    char radianceName[64], prefilteredName[64];
    std::snprintf(radianceName, sizeof(radianceName), "ibl_rad:%016" PRIX64, self);
    std::snprintf(prefilteredName, sizeof(prefilteredName), "ibl_pre:%016" PRIX64, self);
    const AssetParams none;
    ibl->radiance = db->acquire(radianceName, EAssetType::Texture, kNoAssetVariant, none, asset_flags::kTextureEmpty, true);
    ibl->prefiltered =
        db->acquire(prefilteredName, EAssetType::Texture, kNoAssetVariant, none, asset_flags::kTextureEmpty, true);
    TextureAsset* radiance = texture_of(*db, ibl->radiance);
    TextureAsset* prefiltered = texture_of(*db, ibl->prefiltered);

    bool ok = radiance && prefiltered;
    if (!ok) QEL_LOG_ERROR(kTag, "IBL textures could not be made for: %s", uri ? uri : "");
    // The load flags hold the layout in the numbering the header gives: 0 long-lat, 1 column.
    const EEnvMapLayout layout = static_cast<EEnvMapLayout>(record->flags);
    // 6ull keeps 6 * width in 64 bits, so a huge width cannot wrap into a height that matches.
    if (ok && layout == EEnvMapLayout::Column) {
        // Six square faces one above the other: the image must be W x 6W.
        if (source->dimension != ETextureDimension::Tex2D || source->depthOrLayers != 1 || source->width == 0 ||
            source->height != 6ull * source->width) {
            QEL_LOG_ERROR(kTag, "IBL column layout needs a W x 6W image, got %ux%u: %s", source->width, source->height,
                          uri ? uri : "");
            ok = false;
        } else {
            // Relabels the image as a cube without moving bytes: faces stacked top to bottom
            // already lie face after face, so 512 x 3072 becomes six 512 x 512 layers.
            source->dimension = ETextureDimension::TexCube;
            source->height /= 6;
            source->depthOrLayers = 6;
        }
    } else if (ok && layout != EEnvMapLayout::LongLat) {
        QEL_LOG_ERROR(kTag, "IBL conversion only supports longlat layout for now.");
        ok = false;
    }
    if (ok) {
        TextureProcessor* processor = Singleton<TextureProcessor>::get();
        // Only the radiance texture is filled here; the prefiltered one stays empty until
        // process_ibl.
        ok = processor && processor->convert_environment_map(*source, *radiance);
    }
    if (!ok) {
        // Children are released while the IBLAsset holding their refs still exists; the source
        // texture that params still point at is freed too.
        db->release(ibl->prefiltered, true);
        db->release(ibl->radiance, true);
        destroy(source);
        destroy(ibl);
        clear_data(record);
        return device_result(Singleton<TextureProcessor>::get());
    }
    destroy(source);
    record->params.data = ibl;
    record->params.size = clamp_size(converted_size(*radiance, *prefiltered));
    return EAssetResult::Success;
}

EAssetResult process_ibl(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!record || !db || !record->params.data) return EAssetResult::InvalidData;
    IBLAsset* ibl = static_cast<IBLAsset*>(record->params.data);
    TextureAsset* radiance = texture_of(*db, ibl->radiance);
    TextureAsset* prefiltered = texture_of(*db, ibl->prefiltered);
    TextureProcessor* processor = Singleton<TextureProcessor>::get();

    // The three passes run in order and stop at the first failure; convolution and projection both
    // read the table the CDF pass wrote, and failure keeps the failing pass's log text.
    const char* failure = nullptr;
    if (!radiance || !prefiltered || !processor ||
        !processor->generate_env_map_cdf(*radiance, ibl->cdf, &ibl->cdfMipLevel))
        failure = "IBL CDF generation failed for: %s";
    else if (!processor->convolve_env_map(*radiance, ibl->cdf, *prefiltered))
        failure = "IBL convolution failed for: %s";
    else if (!processor->project_env_map_sh(*radiance, ibl->cdf, ibl->shCoefficients))
        failure = "IBL diffuse SH projection failed for: %s";
    if (failure) {
        destroy(ibl);
        clear_data(record);
        QEL_LOG_ERROR(kTag, failure, uri ? uri : "");
        return device_result(processor);
    }
    record->params.size = clamp_size(converted_size(*radiance, *prefiltered) + ibl->cdf.size());
    return EAssetResult::Success;
}

EAssetResult unload_ibl(const char*, AssetRecord* record) {
    // A record not marked loaded, or holding nothing, still unloads successfully.
    if (!record || !is_asset_loaded(record->status) || !record->params.data) return EAssetResult::Success;
    destroy(static_cast<IBLAsset*>(record->params.data));
    clear_data(record);
    return EAssetResult::Success;
}

}  // namespace qel
