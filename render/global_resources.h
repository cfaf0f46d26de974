#pragma once
// GlobalResources: what every render pass shares and no scene changes: the
// per-view constant buffer "_GlobalCB", the pre-integrated "FGD" lookup texture
// (baked once on the GPU by program 0) with its sampler, and the blue-noise
// tables. Also the one-off texture upload of the texture manager.
//
// FGD texture: 64 x 64 RG16_Float. Texel (x, y) holds the split-sum terms (A, B)
// of a GGX surface with height-correlated Smith visibility at
//   cos(theta_v) = (x + 0.5) / 64, perceptual roughness = (y + 0.5) / 64
// (alpha = roughness^2), so that the directional albedo of the specular lobe
// under uniform white light is F0 * A + B.
#include <cstdint>

#include "core/allocator.h"
#include "core/string.h"
#include "processing/ldbn_data.h"

namespace qel {

struct ComputeShader;
struct ConstantBuffer;
struct Sampler;
struct Texture;
struct TextureAsset;

class GlobalResources {
public:
    static constexpr uint32_t kFGDSize = 64;
    static constexpr uint32_t kFGDProgram = 0;

    explicit GlobalResources(Allocator* allocator);
    ~GlobalResources();
    GlobalResources(const GlobalResources&) = delete;
    GlobalResources& operator=(const GlobalResources&) = delete;

    void startup(VulkanDevice* device, const char* resourcesPath);
    // Uploads the blue-noise tables and bakes the FGD texture; false when the
    // bake could not run (no device, no bake program).
    bool upload(CommandQueue* queue, CommandBuffer* cmd);
    // Every device object was made and the tables were written.
    bool made() const;
    void resize() {}
    void release_pipelines();
    void reload_pipelines();
    void release();

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    String mResourcesPath;
    LDBNData mLdbn;
    ConstantBuffer* mGlobalConstants = nullptr;
    Texture* mFGDTexture = nullptr;
    Sampler* mFGDSampler = nullptr;
    ComputeShader* mFGDBake = nullptr;
};

// A texture with the asset's shape and format (all its mips, or only the top
// one), filled from the asset's bytes through the staging buffer, which must
// hold them. Submits and waits; null when the texture could not be made or its
// bytes could not be written to the staging buffer.
Texture* upload_texture_from_cpu(VulkanDevice* device, CommandQueue* queue, CommandBuffer* cmd, GraphicsBuffer* staging,
                                 const TextureAsset& texture, bool allMips);

}  // namespace qel
