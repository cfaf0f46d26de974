/*
 * Hands out dense bindless slots for a scene's 2D textures, lookup tables, cube textures, samplers
 * and environment maps, then makes the GPU objects behind those slots. Each table maps an AssetRef
 * to the table's size at first registration, so slots run from 0 without gaps until clear()
 * empties the table. load_all() first destroys the objects of an earlier load, loads every
 * registered image, and sizes one staging buffer for the largest image or the CDF block. It then
 * uploads the tables in order, fills each empty slot with a white placeholder, and copies the
 * environment CDFs. It frees the CPU copies that can be loaded again and ends by creating the
 * samplers. init() must give the device before load_all, and release() (also run by the
 * destructor) frees what load_all made.
 */
#include "render/scene/texture_manager.h"

#include <cstring>

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/sampler_desc.h"
#include "processing/ibl_asset.h"
#include "processing/texture_asset.h"
#include "processing/texture_mips.h"
#include "render/scene/gpu_records.h"

namespace qel {
namespace {

constexpr const char* kTag = "Texture Manager";

// The texture of a loaded asset record, or null.
const TextureAsset* loaded_texture(AssetDB* db, AssetRef ref, bool loadNow) {
    const AssetRecord* record = db->find_record(ref);
    // With loadNow, a record still in the Created state is loaded on the spot, and the record is
    // looked up again so the status checked below is the one after loading.
    if (loadNow && record->status == EAssetStatus::Created) {
        db->load(ref, record->flags);
        record = db->find_record(ref);
    }
    // A record that is not Ready or carries no data is reported with its URI and yields null; the
    // caller leaves that slot empty, and fill_placeholders later gives it the white texel.
    if (record->status != EAssetStatus::Ready || !record->params.data) {
        DecodedAssetRef decoded = decode_asset_ref(ref, db->allocator());
        QEL_ASSERT_MSG("Failed to load texture: %s", decoded.uri.c_str());
        return nullptr;
    }
    return static_cast<const TextureAsset*>(record->params.data);
}

// Textures made by their acquirer (filled in memory) or embedded in a model
// (whose encoded bytes the importer does not keep) have no source to load them
// from again: their CPU copy must stay.
bool reloadable(AssetDB* db, AssetRef ref) {
    const AssetRecord* record = db->find_record(ref);
    // Flag bits decide first, without decoding the reference.
    if (record->flags & (asset_flags::kTextureEmpty | asset_flags::kTextureEmbedded)) return false;
    DecodedAssetRef decoded = decode_asset_ref(ref, db->allocator());
    const char* uri = decoded.uri.c_str();
    // Prefix comparisons: the lengths 4 and 17 are the lengths of the two prefixes, so any URI
    // that starts with either one counts as having no source.
    return std::strncmp(uri, "mem:", 4) != 0 && std::strncmp(uri, "camera_disto_lut:", 17) != 0;
}

}  // namespace

// Every table and object list draws from the same allocator.
TextureManager::TextureManager(Allocator* allocator)
    : mTextures2D(allocator),
      mLuts(allocator),
      mCubes(allocator),
      mSamplerTable(allocator),
      mEnvMaps(allocator),
      mFailedImages(allocator),
      mSamplers(allocator),
      mTextureObjects2D(allocator),
      mLutObjects(allocator),
      mCubeObjects(allocator) {}

uint32_t TextureManager::texture_capacity() const {
    // Before init() there is no device, so the capacity is unbounded and a registration fails only
    // for want of memory.
    return mDevice ? backend::get_device_limits(mDevice).bindlessTextures : 0xFFFFFFFFu;
}

uint32_t TextureManager::sampler_capacity() const {
    return mDevice ? backend::get_device_limits(mDevice).bindlessSamplers : 0xFFFFFFFFu;
}

uint32_t TextureManager::add(Table& table, AssetRef ref, uint32_t capacity, const char* kind) {
    // Reference 0 is never registered and always reads as "none".
    if (ref == 0) return kGpuSlotNone;
    auto it = table.find(ref);
    // A repeated reference gets its first slot back, so registering twice costs no slot.
    if (it != table.end()) return it->value;
    // The new slot is the count of entries already in the table: the third distinct reference gets
    // slot 2, which keeps slots dense and usable as array indices.
    const uint32_t slot = table.size();
    if (slot >= capacity) {
        bool reported = false;
        uint32_t k = 0;
        // Walks the report list up to its first empty entry and notes whether this table is
        // already in it; if all four entries belong to other tables, the message is logged again
        // on each refusal.
        for (; k < 4 && mReportedFull[k]; ++k) reported = reported || mReportedFull[k] == &table;
        if (!reported) {
            if (k < 4) mReportedFull[k] = &table;
            AssetDB* db = Singleton<AssetDB>::get();
            // The database may be absent here, in which case the URI is decoded with a null
            // allocator.
            DecodedAssetRef decoded = decode_asset_ref(ref, db ? db->allocator() : nullptr);
            QEL_LOG_ERROR("Texture Manager", "The %s table holds %u entries on this device; %s and later ones get none.",
                          kind, capacity, decoded.uri.c_str());
        }
        return kGpuSlotNone;
    }
    // A null entry means the map could not grow; the slot number is not consumed, so the next
    // registration tries the same slot again.
    uint32_t* entry = table.find_or_insert(ref);
    if (!entry) {
        mOutOfMemory = true;
        AssetDB* db = Singleton<AssetDB>::get();
        DecodedAssetRef decoded = decode_asset_ref(ref, db ? db->allocator() : nullptr);
        QEL_LOG_ERROR(kTag, "Out of memory: the %s table has no room for %s; it gets none.", kind, decoded.uri.c_str());
        return kGpuSlotNone;
    }
    *entry = slot;
    return slot;
}

// A slot of a failed image would hold the white placeholder: a lookup table
// would grade every pixel white, a normal map would bend every normal.
uint32_t TextureManager::add_image(Table& table, AssetRef ref, const char* kind) {
    AssetDB* db = Singleton<AssetDB>::get();
    // The record is only looked up for a non-zero reference when a database exists; otherwise the
    // plain add path decides.
    const AssetRecord* record = ref != 0 && db ? db->find_record(ref) : nullptr;
    // Only a known asset kind that has failed is refused; mFailedImages keeps the assert to one
    // per reference until clear().
    if (record && record->kind != EAssetType::Unknown && record->status == EAssetStatus::Failed) {
        if (mFailedImages.find(ref) == mFailedImages.end()) {
            mFailedImages[ref] = 0;
            DecodedAssetRef decoded = decode_asset_ref(ref, db->allocator());
            QEL_ASSERT_MSG("Failed to load texture: %s", decoded.uri.c_str());
        }
        return kGpuSlotNone;
    }
    // All three image tables share the device's bindless texture limit.
    return add(table, ref, texture_capacity(), kind);
}

uint32_t TextureManager::find_sampler(AssetRef ref) const {
    auto it = mSamplerTable.find(ref);
    return it == mSamplerTable.end() ? kGpuSlotNone : it->value;
}

void TextureManager::clear() {
    // Resetting the report list lets the next scene log its own capacity messages.
    for (const Table*& full : mReportedFull) full = nullptr;
    mOutOfMemory = false;
    mTextures2D.clear();
    mLuts.clear();
    mCubes.clear();
    mSamplerTable.clear();
    mEnvMaps.clear();
    mFailedImages.clear();
}

void TextureManager::release() {
    // Each list is emptied after its objects are destroyed, so a later release() or the destructor
    // finds nothing to free twice.
    for (Vector<Texture*>* list : {&mTextureObjects2D, &mLutObjects, &mCubeObjects}) {
        for (Texture* t : *list) backend::destroy_texture(t);
        list->clear();
    }
    for (Sampler* s : mSamplers) backend::destroy_sampler(s);
    mSamplers.clear();
    // The CDF buffer is made in both branches of load_all, so after a load it is present until
    // this point.
    if (mCdfBuffer) backend::destroy_graphics_buffer(mCdfBuffer);
    mCdfBuffer = nullptr;
}

bool TextureManager::upload_table(Table& table, Vector<Texture*>& objects, CommandQueue* queue, CommandBuffer* cmd,
                                  GraphicsBuffer* staging, bool cube) {
    AssetDB* db = Singleton<AssetDB>::get();
    // One entry per slot, indexed by the slot value stored in the table.
    if (!objects.resize(table.size())) {
        QEL_LOG_ERROR(kTag, "Out of memory: no room for the objects of %u textures.", table.size());
        return false;
    }
    for (auto it = table.begin(); it != table.end(); ++it) {
        // load_all has already loaded everything it could, so nothing is loaded here.
        const TextureAsset* texture = loaded_texture(db, it->key, false);
        if (!texture || texture->bytes.size() == 0) continue;  // the slot stays empty
        // A non-square cube was already reported in load_all; its slot is left to the placeholder.
        if (cube && texture->width != texture->height) continue;
        // A chain may repeat its 1 x 1 level (the IBL maps of small sources):
        // the device texture takes the levels its size has, the first ones of
        // the bytes, which only holds with one layer.
        uint32_t mips = texture->mips;
        // When the stored level count exceeds what the size allows, it is cut to full_mip_count,
        // and only the leading levels' bytes are used; with more than one layer, those leading
        // bytes would not be a layer's chain, so the texture is skipped.
        if (mips > full_mip_count(texture->width, texture->height)) {
            if (texture->depthOrLayers != 1) {
                DecodedAssetRef decoded = decode_asset_ref(it->key, db->allocator());
                QEL_ASSERT_MSG("Texture Manager: More levels than the texture's size has: %s", decoded.uri.c_str());
                continue;
            }
            mips = full_mip_count(texture->width, texture->height);
        }
        Texture* object = backend::create_texture(mDevice, texture->dimension, texture->width, texture->height,
                                                  texture->depthOrLayers, mips, ETextureFlags::None, texture->format,
                                                  nullptr, "Scene Texture");
        // A texture that loaded but has no device object would be drawn as
        // the white placeholder: the scene is refused instead.
        if (!object) {
            DecodedAssetRef decoded = decode_asset_ref(it->key, db->allocator());
            QEL_LOG_ERROR(kTag, "The device could not make the texture %s.", decoded.uri.c_str());
            return false;
        }
        // The staging buffer is reused for each texture; load_all sized it to the largest image,
        // so any texture's bytes fit at offset 0.
        if (!backend::set_buffer_data(staging, texture->bytes.data(), texture->bytes.size(), 0)) {
            backend::destroy_texture(object);
            DecodedAssetRef decoded = decode_asset_ref(it->key, db->allocator());
            QEL_LOG_ERROR(kTag, "The device could not take the %u bytes of the texture %s.", texture->bytes.size(),
                          decoded.uri.c_str());
            return false;
        }
        // Each upload is recorded, submitted and waited on before the next texture overwrites the
        // staging buffer.
        backend::reset_command_buffer(cmd);
        backend::cmdb_upload_texture(cmd, staging, 0, object);
        backend::close_command_buffer(cmd);
        // Kept in the list either way, so that release() frees it.
        objects[it->value] = object;
        // A failed submit or wait stops the whole upload; the object is already in the list, so
        // release() still frees it.
        if (!backend::submit_command_buffer(queue, cmd) || !backend::wait_command_queue(queue)) {
            DecodedAssetRef decoded = decode_asset_ref(it->key, db->allocator());
            QEL_LOG_ERROR(kTag, "The upload of the texture %s did not run on the device.", decoded.uri.c_str());
            return false;
        }
    }
    // Placeholders take the table's dimension: 3D for lookup tables, cube for the cube table and
    // 2D for the rest, so each bound array holds a single kind.
    return fill_placeholders(objects, queue, cmd, staging,
                             &table == &mLuts ? ETextureDimension::Tex3D
                                              : (cube ? ETextureDimension::TexCube : ETextureDimension::Tex2D));
}

// A slot whose texture did not load holds one opaque white texel (reported
// already), so that binding the table never meets a missing texture.
bool TextureManager::fill_placeholders(Vector<Texture*>& objects, CommandQueue* queue, CommandBuffer* cmd,
                                       GraphicsBuffer* staging, ETextureDimension dimension) {
    // 24 bytes is enough for six faces of one RGBA8 texel each (6 × 4).
    static const uint8_t kWhite[24] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                       255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    // A cube placeholder needs six layers; 2D and 3D ones need one.
    const uint32_t layers = dimension == ETextureDimension::TexCube ? 6 : 1;
    for (Texture*& object : objects) {
        // Only slots left null by upload_table are filled.
        if (object) continue;
        object = backend::create_texture(mDevice, dimension, 1, 1, layers, 1, ETextureFlags::None, ETextureFormat::RGBA8,
                                         nullptr, "Missing Texture");
        if (!object) {
            QEL_LOG_ERROR(kTag, "The device could not make a placeholder texture.");
            return false;
        }
        // Copies 4 bytes for a 2D or 3D placeholder and 24 for a cube.
        if (!backend::set_buffer_data(staging, kWhite, 4 * layers, 0)) {
            backend::destroy_texture(object);
            object = nullptr;
            QEL_LOG_ERROR(kTag, "The device could not take a placeholder texture's bytes.");
            return false;
        }
        backend::reset_command_buffer(cmd);
        backend::cmdb_upload_texture(cmd, staging, 0, object);
        backend::close_command_buffer(cmd);
        // As in upload_table, each placeholder waits for its upload before the staging buffer is
        // written again.
        if (!backend::submit_command_buffer(queue, cmd) || !backend::wait_command_queue(queue)) {
            QEL_LOG_ERROR(kTag, "The upload of a placeholder texture did not run on the device.");
            return false;
        }
    }
    return true;
}

// Runs only after a successful upload, so the dropped CPU copies are already on the device;
// sourceless textures keep theirs.
void TextureManager::unload_table(Table& table) {
    AssetDB* db = Singleton<AssetDB>::get();
    for (auto it = table.begin(); it != table.end(); ++it)
        if (reloadable(db, it->key)) db->unload(it->key, true);
}

bool TextureManager::upload_env_cdfs(CommandQueue* queue, CommandBuffer* cmd, GraphicsBuffer* staging,
                                     uint64_t bytes) {
    // At least one byte, so the buffer exists even for a scene without environment maps.
    mCdfBuffer = backend::create_graphics_buffer(mDevice, bytes > 0 ? bytes : 1, 2, EGraphicsBufferType::GPU,
                                                 EGraphicsBufferFlags::None, nullptr);
    if (!mCdfBuffer) {
        QEL_LOG_ERROR(kTag, "The device could not make the environment maps' CDF buffer.");
        return false;
    }
    if (bytes == 0) return true;
    AssetDB* db = Singleton<AssetDB>::get();
    // Written straight into the mapped staging buffer: a map whose IBL is
    // missing or malformed keeps a zero table, which its programs read as empty.
    uint8_t* block = static_cast<uint8_t*>(backend::map_buffer(staging));
    // If the buffer cannot be mapped, the call fails with mCdfBuffer already made; release() frees
    // it.
    if (!block) return false;
    // The whole block is zeroed first, so any slot that is skipped below reads as an empty table.
    std::memset(block, 0, bytes);
    for (auto it = mEnvMaps.begin(); it != mEnvMaps.end(); ++it) {
        // The scene build reported an IBL that did not load.
        if (!is_asset_loaded(db->find_record(it->key)->status)) continue;
        const IBLAsset* ibl = static_cast<const IBLAsset*>(db->get_data(it->key));
        if (!ibl) continue;
        // A size mismatch is asserted; a short CDF is skipped, while a longer one has only its
        // first kEnvMapCdfBytes copied.
        if (ibl->cdf.size() != kEnvMapCdfBytes) {
            QEL_ASSERT_MSG("Texture Manager: The CDF has the wrong size.");
            if (ibl->cdf.size() < kEnvMapCdfBytes) continue;
        }
        // Each map's table sits at its slot times kEnvMapCdfBytes: slot 2 starts at 2 ×
        // kEnvMapCdfBytes. The 64-bit multiply keeps large slot numbers from overflowing.
        std::memcpy(block + uint64_t(it->value) * kEnvMapCdfBytes, ibl->cdf.data(), kEnvMapCdfBytes);
    }
    backend::unmap_buffer(staging);
    backend::reset_command_buffer(cmd);
    // The buffer is copied in one piece, covering every slot including the zeroed ones.
    backend::cmdb_copy_buffer(cmd, staging, 0, mCdfBuffer, 0, bytes);
    backend::close_command_buffer(cmd);
    if (!backend::submit_command_buffer(queue, cmd) || !backend::wait_command_queue(queue)) {
        QEL_LOG_ERROR(kTag, "The upload of the environment maps' CDFs did not run on the device.");
        return false;
    }
    return true;
}

bool TextureManager::load_all(CommandQueue* queue, CommandBuffer* cmd) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (!db) return false;
    // Destroys the previous load's GPU objects while keeping the registrations, so slot numbers
    // stay valid.
    release();  // a second load replaces the objects of the first
    {
        // Images not loaded yet (their CPU copies dropped after an earlier
        // upload) are decoded side by side before the serial walk below.
        // The walk loads what the batch misses: a list that cannot grow only
        // loses the parallel decoding.
        Vector<AssetRef> pending(db->allocator());
        bool listed = true;
        for (Table* table : {&mTextures2D, &mLuts, &mCubes}) {
            for (auto it = table->begin(); it != table->end() && listed; ++it) {
                const AssetRecord* record = db->find_record(it->key);
                // The first failed push_back stops further listing; the references left out are
                // loaded one by one by the walk below.
                if (record && record->status == EAssetStatus::Created) listed = pending.push_back(it->key);
            }
        }
        // Runs even with an empty or partial list.
        db->load_batch(pending.data(), pending.size(), 0);
    }
    uint64_t largest = 0;
    for (Table* table : {&mTextures2D, &mLuts, &mCubes}) {
        for (auto it = table->begin(); it != table->end(); ++it) {
            // Loads on the spot whatever the batch did not, and skips images that still failed.
            const TextureAsset* texture = loaded_texture(db, it->key, true);
            if (!texture) continue;
            if (table == &mCubes && texture->width != texture->height) {
                DecodedAssetRef decoded = decode_asset_ref(it->key, db->allocator());
                QEL_ASSERT_MSG("Texture Cube: %s is not square.", decoded.uri.c_str());
            }
            // The largest image decides the staging size, since textures go through the buffer one
            // at a time.
            if (texture->bytes.size() > largest) largest = texture->bytes.size();
        }
    }
    // Three environment maps need 3 × kEnvMapCdfBytes, copied in one go, so the staging buffer
    // must hold this block as well.
    const uint64_t cdfBytes = static_cast<uint64_t>(mEnvMaps.size()) * kEnvMapCdfBytes;
    uint64_t stagingBytes = largest > cdfBytes ? largest : cdfBytes;
    // Registered textures that all failed still get their placeholders.
    if (stagingBytes == 0 && mTextures2D.size() + mLuts.size() + mCubes.size() > 0) stagingBytes = 24;
    if (stagingBytes > 0) {
        if (stagingBytes < 24) stagingBytes = 24;  // room for a placeholder's six faces
        GraphicsBuffer* staging = backend::create_graphics_buffer(
            mDevice, stagingBytes, 4, EGraphicsBufferType::Upload, EGraphicsBufferFlags::None, "Texture Manager Upload");
        if (!staging) {
            QEL_LOG_ERROR(kTag, "The device could not make the staging buffer for the scene's textures.");
            return false;
        }
        // The steps short-circuit in this order: 2D textures, lookup tables, cubes, then CDFs; the
        // first failure skips the rest.
        const bool uploaded = upload_table(mTextures2D, mTextureObjects2D, queue, cmd, staging, false) &&
                              upload_table(mLuts, mLutObjects, queue, cmd, staging, false) &&
                              upload_table(mCubes, mCubeObjects, queue, cmd, staging, true) &&
                              upload_env_cdfs(queue, cmd, staging, cdfBytes);
        // The staging buffer is freed whether the upload succeeded or not; objects made so far
        // stay for release().
        backend::destroy_graphics_buffer(staging);
        if (!uploaded) return false;
        // CPU copies are dropped only after every upload succeeded, so a failed load keeps them
        // for a retry.
        unload_table(mTextures2D);
        unload_table(mLuts);
        unload_table(mCubes);
    } else {
        // A scene with no images and no environment maps still gets a one-byte CDF buffer, so
        // env_cdf_buffer() returns a non-null buffer after any successful load.
        mCdfBuffer = backend::create_graphics_buffer(mDevice, 1, 1, EGraphicsBufferType::GPU,
                                                     EGraphicsBufferFlags::None, nullptr);
        if (!mCdfBuffer) {
            QEL_LOG_ERROR(kTag, "The device could not make the environment maps' CDF buffer.");
            return false;
        }
    }
    // Samplers are made even for a scene without images: materials and
    // cameras hold sampler slots regardless.
    if (!mSamplers.resize(mSamplerTable.size())) {
        QEL_LOG_ERROR(kTag, "Out of memory: no room for the objects of %u samplers.", mSamplerTable.size());
        return false;
    }
    for (auto it = mSamplerTable.begin(); it != mSamplerTable.end(); ++it) {
        const AssetRecord* record = db->find_record(it->key);
        SamplerDesc desc;
        // A sampler that did not load is reported and made from a default SamplerDesc, so its slot
        // still holds a working sampler.
        if (record->status != EAssetStatus::Ready || !record->params.data)
            QEL_ASSERT_MSG("Rendering Scene: Failed to load sampler.");
        else
            desc = *static_cast<const SamplerDesc*>(record->params.data);
        // Samplers go into the vector by slot value, matching the indices handed out by
        // add_sampler.
        mSamplers[it->value] = backend::create_sampler(mDevice, &desc);
        if (!mSamplers[it->value]) {
            QEL_LOG_ERROR(kTag, "The device could not make a sampler.");
            return false;
        }
    }
    return true;
}

}  // namespace qel
