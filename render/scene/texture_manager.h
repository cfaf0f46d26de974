#pragma once
// Bindless slots of a scene's textures and samplers, dense from 0 in order of
// first registration per kind, and the GPU objects behind them, made by
// load_all when the scene is uploaded. 0xFFFFFFFF means "none". A table holds
// at most what the device's bindless arrays hold (DeviceLimits); a reference
// past that gets "none", with one message per table and scene. An image whose
// asset failed to load gets "none" too (reported once per scene), so a record
// naming it reads as naming no image.
#include <cstdint>

#include "asset_db/asset_ref.h"
#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"
#include "gpu/texture_types.h"

namespace qel {

struct TextureAsset;

class TextureManager {
public:
    explicit TextureManager(Allocator* allocator);
    ~TextureManager() { release(); }
    TextureManager(const TextureManager&) = delete;
    TextureManager& operator=(const TextureManager&) = delete;

    void init(VulkanDevice* device) { mDevice = device; }
    void shutdown() {}

    uint32_t add_texture(AssetRef ref) { return add_image(mTextures2D, ref, "2D texture"); }
    uint32_t add_lut(AssetRef ref) { return add_image(mLuts, ref, "lookup-table"); }
    uint32_t add_cube(AssetRef ref) { return add_image(mCubes, ref, "cube texture"); }
    uint32_t add_sampler(AssetRef ref) { return add(mSamplerTable, ref, sampler_capacity(), "sampler"); }
    // Environment maps index a buffer of their own, not a bindless array.
    uint32_t add_env_map(AssetRef iblRef) { return add(mEnvMaps, iblRef, 0xFFFFFFFFu, "environment-map"); }
    // The slot of a sampler already registered, or 0xFFFFFFFF.
    uint32_t find_sampler(AssetRef ref) const;
    // Whether a registration got "none" for want of memory since the last clear.
    bool out_of_memory() const { return mOutOfMemory; }

    // Slots each bindless table can hand out on this device.
    uint32_t texture_capacity() const;
    uint32_t sampler_capacity() const;

    // Forgets every registration; the GPU objects stay until release.
    void clear();
    void release();
    // Loads, creates and uploads everything registered, then drops the CPU
    // copies of textures that can be loaded again from their source. False
    // (logged) when the device could not make one of its objects or take a
    // texture's bytes.
    bool load_all(CommandQueue* queue, CommandBuffer* cmd);

    uint32_t texture_count() const { return mTextureObjects2D.size(); }
    uint32_t sampler_count() const { return mSamplers.size(); }
    Texture** textures_2d() { return mTextureObjects2D.data(); }
    Texture** luts() { return mLutObjects.data(); }
    Texture** cubes() { return mCubeObjects.data(); }
    Sampler** samplers() { return mSamplers.data(); }
    uint32_t lut_count() const { return mLutObjects.size(); }
    uint32_t cube_count() const { return mCubeObjects.size(); }
    GraphicsBuffer* env_cdf_buffer() const { return mCdfBuffer; }
    uint32_t env_map_count() const { return mEnvMaps.size(); }

private:
    using Table = HashMap<AssetRef, uint32_t>;
    uint32_t add(Table& table, AssetRef ref, uint32_t capacity, const char* kind);
    uint32_t add_image(Table& table, AssetRef ref, const char* kind);
    bool upload_table(Table& table, Vector<Texture*>& objects, CommandQueue* queue, CommandBuffer* cmd,
                      GraphicsBuffer* staging, bool cube);
    void unload_table(Table& table);
    bool fill_placeholders(Vector<Texture*>& objects, CommandQueue* queue, CommandBuffer* cmd, GraphicsBuffer* staging,
                           ETextureDimension dimension);
    bool upload_env_cdfs(CommandQueue* queue, CommandBuffer* cmd, GraphicsBuffer* staging, uint64_t bytes);

    VulkanDevice* mDevice = nullptr;
    Table mTextures2D;
    Table mLuts;
    Table mCubes;
    Table mSamplerTable;
    Table mEnvMaps;
    // Images refused for a failed asset since the last clear (values unused).
    Table mFailedImages;
    // Tables whose refusal was logged since the last clear.
    const Table* mReportedFull[4] = {};
    bool mOutOfMemory = false;
    Vector<Sampler*> mSamplers;
    Vector<Texture*> mTextureObjects2D;
    Vector<Texture*> mLutObjects;
    Vector<Texture*> mCubeObjects;
    GraphicsBuffer* mCdfBuffer = nullptr;
};

inline constexpr uint32_t kEnvMapCdfBytes = 34960;

}  // namespace qel
