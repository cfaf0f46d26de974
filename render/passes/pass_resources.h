#pragma once
// What a pass reads and writes, stated before it records. The device layer
// derives every barrier from these uses and the access state it keeps per
// texture and buffer (a read that already sees the last write costs nothing),
// so passes never place barriers themselves.
//
//   PassResources uses(EShaderStages::Compute);
//   uses.sampled(colour).storage_write(output).declare(cmd);
//   ... bind, dispatch ...
//
// Null resources (a transient pool that ran dry) are skipped. No heap: the
// uses live in the record; declare() may run again before each draw or
// dispatch that writes what the previous one wrote.
#include <cstdint>

#include "gpu/resource_use.h"

namespace qel {

class RenderingScene;

inline constexpr uint32_t kMaxPassResources = 32;

class PassResources {
public:
    // The programs the shader uses below belong to (compute, graphics or ray tracing).
    explicit PassResources(EShaderStages stages) : mStages(stages) {}

    PassResources& sampled(Texture* texture) { return add(texture_use(texture, EResourceUse::Sampled, mStages)); }
    PassResources& storage_read(Texture* texture) {
        return add(texture_use(texture, EResourceUse::StorageRead, mStages));
    }
    PassResources& storage_write(Texture* texture) {
        return add(texture_use(texture, EResourceUse::StorageWrite, mStages));
    }
    PassResources& storage_read(GraphicsBuffer* buffer) {
        return add(buffer_use(buffer, EResourceUse::StorageRead, mStages));
    }
    PassResources& storage_write(GraphicsBuffer* buffer) {
        return add(buffer_use(buffer, EResourceUse::StorageWrite, mStages));
    }
    PassResources& color_target(RenderTexture* texture) {
        return add(texture_use(texture, EResourceUse::ColorTarget));
    }
    PassResources& depth_target(RenderTexture* texture) {
        return add(texture_use(texture, EResourceUse::DepthTarget));
    }
    PassResources& depth_read(RenderTexture* texture) { return add(texture_use(texture, EResourceUse::DepthRead)); }
    PassResources& transfer_src(Texture* texture) { return add(texture_use(texture, EResourceUse::TransferSrc)); }
    PassResources& transfer_dst(Texture* texture) { return add(texture_use(texture, EResourceUse::TransferDst)); }
    PassResources& transfer_src(GraphicsBuffer* buffer) {
        return add(buffer_use(buffer, EResourceUse::TransferSrc));
    }
    PassResources& transfer_dst(GraphicsBuffer* buffer) {
        return add(buffer_use(buffer, EResourceUse::TransferDst));
    }
    PassResources& indirect_args(GraphicsBuffer* buffer) {
        return add(buffer_use(buffer, EResourceUse::IndirectArgs));
    }
    PassResources& index_read(GraphicsBuffer* buffer) { return add(buffer_use(buffer, EResourceUse::IndexRead)); }
    // Read by the host through its mapping after the submission completed.
    PassResources& host_read(GraphicsBuffer* buffer) { return add(buffer_use(buffer, EResourceUse::HostRead)); }
    // What every program that draws or traces the scene reads: cameras,
    // vertices, meshlets, meshlet instances, entities and materials.
    PassResources& scene_reads(RenderingScene& scene);
    // The scene's acceleration structure, read by ray queries or traces.
    PassResources& ray_tracing_read(TLAS* tlas) { return add(tlas_use(tlas, mStages)); }

    // Hands the uses to the device layer, which pushes the barriers they call
    // for; they go out with the next draw, dispatch, copy or trace.
    void declare(CommandBuffer* cmd) const;

    uint32_t count() const { return mCount; }
    const ResourceUse* uses() const { return mUses; }

private:
    PassResources& add(const ResourceUse& use);

    EShaderStages mStages;
    uint32_t mCount = 0;
    ResourceUse mUses[kMaxPassResources];
};

}  // namespace qel
