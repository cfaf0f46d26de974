#include "render/scene/scene_lights.h"

#include "asset_db/asset_db.h"
#include "gpu/graphics_api.h"
#include "processing/ibl_asset.h"
#include "render/scene/gpu_env_map.h"
#include "render/scene/gpu_light.h"
#include "render/scene/gpu_material.h"
#include "render/scene/scene_instance.h"
#include "render/scene/texture_manager.h"

namespace qel {
namespace {

GraphicsBuffer* make_buffer(VulkanDevice* device, uint32_t bytes, uint32_t stride, EGraphicsBufferType type,
                            const char* name) {
    return backend::create_graphics_buffer(device, bytes, stride, type, EGraphicsBufferFlags::None, name);
}

}  // namespace

void SceneLights::init(VulkanDevice* device) {
    mDevice = device;
    if (AssetDB* db = Singleton<AssetDB>::get())
        mSampler = db->acquire("linear_clamp_sampler", EAssetType::Sampler, kNoAssetVariant, AssetParams{}, 0, true);
}

void SceneLights::build(const SceneInstance& scene, TextureManager& textures) {
    mLights.resize(scene.lights.size());
    for (uint32_t i = 0; i < scene.lights.size(); ++i) to_gpu_light(scene.lights[i]->asset, mLights[i]);

    mEnvMaps.resize(scene.environmentMaps.size());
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
        if (e.parallax == EEnvMapParallax::Box) {
            gpu_env_map::set_parallax_box_extent(r, e.parallax_box_extent);
            gpu_env_map::set_parallax_capture_position(r, e.parallax_box_capture_origin);
            gpu_env_map::set_parallax_world_position(r, e.parallax_box_world_position);
        }
    }
}

void SceneLights::upload(CommandBuffer* cmd) {
    const uint32_t a = mLights.size();
    const uint32_t b = mEnvMaps.size();
    if (a == 0 && b == 0) {
        if (!mLightBuffer) {
            mLightBuffer = make_buffer(mDevice, 64, 64, EGraphicsBufferType::GPU, "Lights");
            mLightCapacity = 64;
        }
        if (!mEnvBuffer) {
            mEnvBuffer = make_buffer(mDevice, 100, 100, EGraphicsBufferType::GPU, "Env Lights");
            mEnvCapacity = 100;
        }
        return;
    }
    const uint32_t c = (a > 0 ? a : 1) * 64;
    const uint32_t d = (b > 0 ? b : 1) * 100;
    if (mUpdateCapacity < c + d) {
        if (mUpdateBuffer) backend::destroy_graphics_buffer(mUpdateBuffer);
        mUpdateCapacity = a * 64 + b * 100 + 712;
        mUpdateBuffer = make_buffer(mDevice, mUpdateCapacity, 64, EGraphicsBufferType::Upload, "Update Buffer");
    }
    if (mLightCapacity < c) {
        if (mLightBuffer) backend::destroy_graphics_buffer(mLightBuffer);
        mLightCapacity = a * 64 + 512;
        mLightBuffer = make_buffer(mDevice, mLightCapacity, 64, EGraphicsBufferType::GPU, "Lights");
    }
    if (mEnvCapacity < d) {
        if (mEnvBuffer) backend::destroy_graphics_buffer(mEnvBuffer);
        mEnvCapacity = b * 100 + 200;
        mEnvBuffer = make_buffer(mDevice, mEnvCapacity, 100, EGraphicsBufferType::GPU, "Env Lights");
    }
    if (a > 0) {
        backend::set_buffer_data(mUpdateBuffer, mLights.data(), c, 0);
        backend::cmdb_copy_buffer(cmd, mUpdateBuffer, 0, mLightBuffer, 0, c);
    }
    if (b > 0) {
        backend::set_buffer_data(mUpdateBuffer, mEnvMaps.data(), d, c);
        backend::cmdb_copy_buffer(cmd, mUpdateBuffer, c, mEnvBuffer, 0, d);
    }
}

void SceneLights::clear() {
    mLights.resize(0);
    mEnvMaps.resize(0);
}

void SceneLights::release() {
    for (GraphicsBuffer** b : {&mLightBuffer, &mEnvBuffer, &mUpdateBuffer}) {
        if (*b) backend::destroy_graphics_buffer(*b);
        *b = nullptr;
    }
    mUpdateCapacity = mLightCapacity = mEnvCapacity = 0;
}

void SceneLights::shutdown() {
    clear();
    release();
    if (mSampler != 0)
        if (AssetDB* db = Singleton<AssetDB>::get()) db->release(mSampler, true);
    mSampler = 0;
}

}  // namespace qel
