#pragma once
// The lights ("Lights", "_LightBuffer") and environment maps ("Env Lights",
// "_EnvMapDataBuffer") of a GPU scene, rebuilt from the entities at every build
// and update and staged through one reusable "Update Buffer".
#include <cstdint>

#include "asset_db/asset_ref.h"
#include "core/allocator.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"
#include "render/scene/gpu_records.h"

namespace qel {

struct SceneInstance;
class TextureManager;

class SceneLights {
public:
    explicit SceneLights(Allocator* allocator) : mLights(allocator), mEnvMaps(allocator) {}
    ~SceneLights() { release(); }
    SceneLights(const SceneLights&) = delete;
    SceneLights& operator=(const SceneLights&) = delete;

    void init(VulkanDevice* device);
    // False, with the records left as they were, when they cannot grow to the
    // scene's lights and environment maps (logged).
    [[nodiscard]] bool build(const SceneInstance& scene, TextureManager& textures);
    // False when a buffer could not be made; nothing is copied then.
    bool upload(CommandBuffer* cmd);
    void clear();
    void release();
    void shutdown();

    const Vector<GpuLight>& lights() const { return mLights; }
    const Vector<GpuEnvMap>& env_maps() const { return mEnvMaps; }
    GraphicsBuffer* light_buffer() const { return mLightBuffer; }
    GraphicsBuffer* env_map_buffer() const { return mEnvBuffer; }
    GraphicsBuffer* update_buffer() const { return mUpdateBuffer; }
    uint32_t light_capacity() const { return mLightCapacity; }
    uint32_t env_capacity() const { return mEnvCapacity; }
    uint32_t update_capacity() const { return mUpdateCapacity; }

private:
    VulkanDevice* mDevice = nullptr;
    Vector<GpuLight> mLights;
    Vector<GpuEnvMap> mEnvMaps;
    AssetRef mSampler = 0;
    GraphicsBuffer* mLightBuffer = nullptr;
    GraphicsBuffer* mEnvBuffer = nullptr;
    GraphicsBuffer* mUpdateBuffer = nullptr;
    uint32_t mUpdateCapacity = 0;
    uint32_t mLightCapacity = 0;
    uint32_t mEnvCapacity = 0;
};

}  // namespace qel
