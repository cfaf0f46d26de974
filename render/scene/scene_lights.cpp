/*
 * Turns a scene's light and environment-map entities into GPU records and moves them to device
 * buffers. build rewrites both record arrays: it fetches each environment map's IBL from the asset
 * database and registers its textures and the shared sampler with the texture manager. upload then
 * sizes three buffers, writes both arrays into one staging buffer (lights first, environment maps
 * right after) and records copies into the two GPU buffers. init acquires the sampler that build
 * registers, and shutdown gives it back. Buffers grow with headroom and are reused while they are
 * large enough.
 */
#include "render/scene/scene_lights.h"

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "gpu/graphics_api.h"
#include "processing/ibl_asset.h"
#include "render/scene/gpu_env_map.h"
#include "render/scene/gpu_light.h"
#include "render/scene/gpu_material.h"
#include "render/scene/scene_instance.h"
#include "render/scene/texture_manager.h"

namespace qel {
namespace {

// Every buffer here is made without flags.
GraphicsBuffer* make_buffer(VulkanDevice* device, uint32_t bytes, uint32_t stride, EGraphicsBufferType type,
                            const char* name) {
    return backend::create_graphics_buffer(device, bytes, stride, type, EGraphicsBufferFlags::None, name);
}

}  // namespace

// The sampler is held until shutdown. Without a database it stays 0.
void SceneLights::init(VulkanDevice* device) {
    mDevice = device;
    if (AssetDB* db = Singleton<AssetDB>::get())
        mSampler = db->acquire("linear_clamp_sampler", EAssetType::Sampler, kNoAssetVariant, AssetParams{}, 0, true);
}

bool SceneLights::build(const SceneInstance& scene, TextureManager& textures) {
    // Both grow before either is written: a failure leaves the records of the last build.
    if (!mLights.reserve(scene.lights.size()) || !mEnvMaps.reserve(scene.environmentMaps.size())) {
        QEL_LOG_ERROR("SceneLights", "Out of memory: no room for the records of %u lights and %u environment maps.",
                      scene.lights.size(), scene.environmentMaps.size());
        return false;
    }
    // Within the room just reserved: these do not fail.
    if (!mLights.resize(scene.lights.size()) || !mEnvMaps.resize(scene.environmentMaps.size())) return false;
    for (uint32_t i = 0; i < scene.lights.size(); ++i) to_gpu_light(scene.lights[i]->asset, mLights[i]);

    for (uint32_t i = 0; i < scene.environmentMaps.size(); ++i) {
        const EnvironmentMapAsset& e = scene.environmentMaps[i]->asset;
        GpuEnvMap& r = mEnvMaps[i];
        gpu_env_map::set_rotation(r, degrees_to_radians(e.rotation));
        gpu_env_map::set_multiplier(r, e.multiplier);
        gpu_env_map::set_tint(r, e.tint);
        const IBLAsset* ibl = nullptr;
        if (e.texture != 0)
            if (AssetDB* db = Singleton<AssetDB>::get()) {
                void* data = db->get_data(e.texture);  // reports an IBL that is not loaded
                // The record is found by the nonzero reference, and only a loaded record's data is
                // used.
                if (is_asset_loaded(db->find_record(e.texture)->status)) ibl = static_cast<const IBLAsset*>(data);
            }
        // A map whose IBL did not load takes no slots and no coefficients:
        // nothing it would point at exists.
        if (ibl && ibl->shCoefficients.size() == gpu_env_map::kShBytes) {
            gpu_env_map::set_radiance_slot(r, textures.add_texture(ibl->radiance));
            gpu_env_map::set_prefiltered_slot(r, textures.add_texture(ibl->prefiltered));
            gpu_env_map::set_cdf_slot(r, textures.add_env_map(e.texture));
            gpu_env_map::set_sampler_slot(r, textures.add_sampler(mSampler));
            gpu_env_map::set_cdf_mip_level(r, ibl->cdfMipLevel);
            gpu_env_map::set_sh(r, ibl->shCoefficients.data());
        } else {
            gpu_env_map::set_radiance_slot(r, kGpuSlotNone);
            gpu_env_map::set_prefiltered_slot(r, kGpuSlotNone);
            gpu_env_map::set_cdf_slot(r, kGpuSlotNone);
            gpu_env_map::set_sampler_slot(r, kGpuSlotNone);
            gpu_env_map::set_cdf_mip_level(r, 0);
        }
        gpu_env_map::set_parallax_mode(r, e.parallax);
        // Only Box mode carries an extent and the capture and world positions.
        if (e.parallax == EEnvMapParallax::Box) {
            gpu_env_map::set_parallax_box_extent(r, e.parallax_box_extent);
            gpu_env_map::set_parallax_capture_position(r, e.parallax_box_capture_origin);
            gpu_env_map::set_parallax_world_position(r, e.parallax_box_world_position);
        }
    }
    return true;
}

namespace {

// Makes `buffer` hold at least `needed` bytes, made anew with `grown` bytes
// when it is smaller; the capacity is kept only for a buffer that was made.
bool fit(VulkanDevice* device, GraphicsBuffer*& buffer, uint32_t& capacity, uint32_t needed, uint32_t grown,
         uint32_t stride, EGraphicsBufferType type, const char* name) {
    // The buffer is kept while its capacity covers the need. Otherwise the old one is destroyed
    // first, so a failed make leaves null and capacity 0.
    if (buffer && capacity >= needed) return true;
    if (buffer) backend::destroy_graphics_buffer(buffer);
    buffer = make_buffer(device, grown, stride, type, name);
    capacity = buffer ? grown : 0;
    return buffer != nullptr;
}

}  // namespace

bool SceneLights::upload(CommandBuffer* cmd) {
    const uint32_t a = mLights.size();
    const uint32_t b = mEnvMaps.size();
    const EGraphicsBufferType gpu = EGraphicsBufferType::GPU;
    // With no records, each GPU buffer is only made to hold one record (64 or 100 bytes), no
    // staging is made, and nothing is copied.
    if (a == 0 && b == 0) {
        const bool lights = fit(mDevice, mLightBuffer, mLightCapacity, 64, 64, 64, gpu, "Lights");
        return fit(mDevice, mEnvBuffer, mEnvCapacity, 100, 100, 100, gpu, "Env Lights") && lights;
    }
    // Light records take 64 bytes and environment maps 100, with at least one record each. For 3
    // lights and 2 maps: c = 192 and d = 200, so the staging needs 392 bytes and is made with
    // 1104. The light buffer is made with 704 bytes and the map buffer with 400.
    const uint32_t c = (a > 0 ? a : 1) * 64;
    const uint32_t d = (b > 0 ? b : 1) * 100;
    // A buffer that could not be made is tried again at the next upload.
    bool made = fit(mDevice, mUpdateBuffer, mUpdateCapacity, c + d, a * 64 + b * 100 + 712, 64,
                    EGraphicsBufferType::Upload, "Update Buffer");
    // fit is called before the &&, so every buffer gets its try even after an earlier one failed.
    made = fit(mDevice, mLightBuffer, mLightCapacity, c, a * 64 + 512, 64, gpu, "Lights") && made;
    made = fit(mDevice, mEnvBuffer, mEnvCapacity, d, b * 100 + 200, 100, gpu, "Env Lights") && made;
    if (!made) return false;
    // Records that could not be written are not copied.
    if (a > 0 && !backend::set_buffer_data(mUpdateBuffer, mLights.data(), c, 0)) return false;
    // Environment-map records land at offset c, right after the lights.
    if (b > 0 && !backend::set_buffer_data(mUpdateBuffer, mEnvMaps.data(), d, c)) return false;
    if (a > 0) backend::cmdb_copy_buffer(cmd, mUpdateBuffer, 0, mLightBuffer, 0, c);
    if (b > 0) backend::cmdb_copy_buffer(cmd, mUpdateBuffer, c, mEnvBuffer, 0, d);
    return true;
}

// Empties the records but keeps the buffers and their capacities.
void SceneLights::clear() {
    mLights.clear();
    mEnvMaps.clear();
}

void SceneLights::release() {
    // Records and the sampler are kept; only the three buffers and their capacities go.
    for (GraphicsBuffer** b : {&mLightBuffer, &mEnvBuffer, &mUpdateBuffer}) {
        if (*b) backend::destroy_graphics_buffer(*b);
        *b = nullptr;
    }
    mUpdateCapacity = mLightCapacity = mEnvCapacity = 0;
}

void SceneLights::shutdown() {
    // Records and buffers go first, then the sampler reference is given back to the database.
    clear();
    release();
    if (mSampler != 0)
        if (AssetDB* db = Singleton<AssetDB>::get()) db->release(mSampler, true);
    mSampler = 0;
}

}  // namespace qel
