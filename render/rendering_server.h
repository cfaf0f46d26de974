#pragma once
// RenderingServer: the engine's front object for one run of the renderer. It
// brings up the device, the shader library and the asset database, creates
// the renderer with the components that hook into its stages, loads the one
// scene that is rendered and answers update and frame requests. Everything
// runs on the caller's thread.
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "core/math/types.h"
#include "render/components/animation_component.h"
#include "render/bridge_records.h"
#include "render/frame_timer.h"
#include "render/components/interop_buffer_set.h"
#include "render/components/interop_readback_component.h"
#include "render/renderer.h"
#include "render/components/scene_picking.h"
#include "render/components/transform_component.h"

namespace qel {

struct SceneInstance;
class ReadbackComponent;
class WindowComponent;

enum ERenderingServerComponent : uint32_t {
    RenderingServerComponent_Window = 1,
    RenderingServerComponent_Interop = 2,
    RenderingServerComponent_Animation = 4,
    RenderingServerComponent_Readback = 8,
};

struct RenderingServerStartupParams {
    uint32_t width = 0;
    uint32_t height = 0;
    const char* resourcesPath = nullptr;
    uint32_t componentFlags = 0;
    uint32_t deviceSelectMode = 0;   // EDeviceSelection
    uint32_t deviceSelectValue = 0;  // vendor id (mode 1) or device index (mode 2)
};

class RenderingServer {
public:
    explicit RenderingServer(Allocator* allocator);
    ~RenderingServer();
    RenderingServer(const RenderingServer&) = delete;
    RenderingServer& operator=(const RenderingServer&) = delete;

    bool startup(const RenderingServerStartupParams& params);
    // The reverse of startup; skips what startup never created.
    void shutdown();
    bool load_scene(const char* path);
    bool unload_scene();
    bool update();
    bool render_frame(uint32_t cameraIndex);
    uint32_t update_and_render();
    bool has_window() const { return mWindow != nullptr; }
    // False when a component could not be made.
    [[nodiscard]] bool add_components(uint32_t componentFlags);
    // The shared colour buffer the interop readback packs frames into (the
    // colour part of the interop buffers).
    void set_interop_color_buffer(GraphicsBuffer* buffer, uint64_t size);

    // Hands a new allocation to the interop components: the transform
    // component takes the references and scene buffers and maps the loaded
    // scene, the interop readback the colour buffer.
    // False when the transforms could not take the references (logged): the
    // shared buffers then drive nothing.
    [[nodiscard]] bool set_interop_buffers(const InteropBufferSet& buffers, const Vector<SceneReference>& references);
    // Picks and ray casts answer false for a miss (position at the largest
    // float, reference {all ones, no name}); a hit gives the position and the
    // reference that drives the hit instance, if any. A pick through a camera
    // whose last driven pose was not finite misses.
    bool pick_pixel(uint32_t cameraIndex, uint2 pixel, float3& position, SceneReference& reference);
    bool trace_ray(float3 origin, float3 direction, float2 range, float3& position, SceneReference& reference);
    void set_deform_entity_active_triangles(uint32_t entity, uint32_t triangles);

    Renderer& renderer() { return mRenderer; }
    TransformComponent& transforms() { return mTransforms; }
    AnimationComponent& animation() { return mAnimation; }
    SceneInstance* scene() const { return mScene; }
    VulkanDevice* device() const { return mDevice; }
    ReadbackComponent* readback() const { return mReadback; }
    // Null unless the window component was requested.
    WindowComponent* window() const { return mWindow; }
    InteropReadbackComponent& interop_readback() { return mInteropReadback; }
    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    // The result code of the last render_frame (ERenderResult).
    uint32_t last_frame_code() const { return mLastFrameCode; }

private:
    void reset_main_camera();

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    CommandBuffer* mCommandBuffer = nullptr;
    Renderer mRenderer;
    FrameTimer mFrameTimer;
    WindowComponent* mWindow = nullptr;
    ReadbackComponent* mReadback = nullptr;
    InteropReadbackComponent mInteropReadback;
    TransformComponent mTransforms;
    AnimationComponent mAnimation;
    ScenePicking mPicking;
    CommandBuffer* mPickCommandBuffer = nullptr;
    bool mTransformsRegistered = false;
    bool mAnimationRegistered = false;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    SceneInstance* mScene = nullptr;
    bool mAssetSystem = false;
    bool mShaderLibrary = false;
    uint32_t mLastFrameCode = 0;
};

}  // namespace qel
