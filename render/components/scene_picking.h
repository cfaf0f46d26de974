#pragma once
// What lies under a pixel of a camera, or what an explicit ray hits, answered
// on the GPU against the scene's top-level acceleration structure: one
// single-thread dispatch (program 108 for a ray, 109 for a pixel), a 16-byte
// result copied to a host-visible buffer, read after the queue is idle.
#include <cstdint>

#include "core/allocator.h"
#include "core/math/types.h"
#include "gpu/gpu_types.h"
#include "render/scene/gpu_records.h"

namespace qel {

class RenderingScene;
class ShaderLibrary;
class TransformComponent;
struct SceneReference;

struct PickRequest {
    CommandQueue* queue = nullptr;
    CommandBuffer* cmd = nullptr;  // not the renderer's frame command buffer
    RenderingScene* scene = nullptr;
    uint32_t cameraIndex = 0;  // scene cameras in order, 0xFFFFFFFF the main camera
    uint2 pixel = {0, 0};
};

struct TraceRequest {
    CommandQueue* queue = nullptr;
    CommandBuffer* cmd = nullptr;
    RenderingScene* scene = nullptr;
    float3 origin = {0.0f, 0.0f, 0.0f};
    float3 direction = {0.0f, 0.0f, -1.0f};
    float2 range = {0.0f, 3.4028235e38f};  // minimum and maximum distance along the ray
};

class ScenePicking {
public:
    explicit ScenePicking(Allocator* allocator) : mAllocator(allocator) {}
    ~ScenePicking() { shutdown(); }
    ScenePicking(const ScenePicking&) = delete;
    ScenePicking& operator=(const ScenePicking&) = delete;

    // False, with a message, when its result buffers could not be made.
    bool startup(VulkanDevice* device, const ShaderLibrary* library);
    void reload_pipelines();
    void shutdown();

    // A miss, or a request that cannot run (no scene, no top level, no
    // pipelines), answers instance kRayCastMiss.
    RayCastResult pick(const PickRequest& request);
    RayCastResult trace(const TraceRequest& request);

private:
    void release_pipelines();
    RayCastResult run(CommandQueue* queue, CommandBuffer* cmd, RenderingScene* scene, ComputeShader* pipeline,
                      const void* constants, bool camera);

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    const ShaderLibrary* mLibrary = nullptr;
    ComputeShader* mRayPipeline = nullptr;
    ComputeShader* mPixelPipeline = nullptr;
    GraphicsBuffer* mResult = nullptr;    // "Scene Picking Result"
    GraphicsBuffer* mReadback = nullptr;  // "Scene Picking Readback"
};

// The caller's answer to a pick or a trace: false for a miss, leaving
// `position` at the largest float and `reference` at {all ones, no name};
// otherwise the hit position and, when `transforms` maps the hit instance to
// a reference, that reference.
bool answer_ray_cast(const RayCastResult& result, const TransformComponent* transforms, float3& position,
                     SceneReference& reference);

}  // namespace qel
