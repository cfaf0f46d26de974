#pragma once
// Renderer: records and submits the GPU work of the engine. One call renders
// one camera of the loaded scene into "ColorRT": pre-render, the view and
// post-render recorded into one command buffer, submitted and waited for once.
// Components hook into eight stages (injection_points.h).
#include <cstdint>

#include "core/allocator.h"
#include "core/callbacks.h"
#include "core/string.h"
#include "gpu/gpu_types.h"
#include "gpu/texture_types.h"
#include "render/global_resources.h"
#include "render/injection_points.h"
#include "render/render_pipeline.h"
#include "render/rendering_profiler.h"
#include "render/scene/rendering_scene.h"
#include "render/transient_pool.h"

namespace qel {

struct SceneInstance;
struct GpuCamera;

// Result codes of Renderer::render_frame.
enum ERenderResult : uint32_t {
    RenderResult_Rendered = 0,
    RenderResult_NoScene = 1,      // the colour target was cleared
    RenderResult_NotRendered = 2,  // the pipeline refused the view
    RenderResult_StageFailed = 4,  // a PreRender or PostRender callback returned false
};

struct RendererDesc {
    VulkanDevice* device = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    ETextureFormat colorFormat = ETextureFormat::RGBA8_SRGB;
};

class Renderer {
public:
    explicit Renderer(Allocator* allocator);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // A stage of 8 or more is reported and nothing is registered.
    void register_callback(uint8_t stage, StageCallback function, uint8_t priority, void* user);
    // Highest priority first, registration order among equals.
    void sort_callbacks();
    // Forgets every registration (a server that shuts down registers its
    // components afresh at its next start-up).
    void clear_callbacks();

    bool init(const RendererDesc& desc, const char* resourcesPath);
    bool shutdown();
    bool resize(uint32_t width, uint32_t height);
    // False when the scene does not fit on the device (the renderer then holds
    // no scene) or a scene-loaded callback failed.
    bool set_scene(SceneInstance* scene);
    bool unset_scene();
    bool update(float deltaSeconds);
    uint32_t render_frame(uint32_t cameraIndex);
    bool pre_render(uint32_t cameraIndex);
    bool post_render(uint32_t cameraIndex);
    bool raise_stage(uint8_t stage, const void* payload);

    GpuCamera& get_main_camera();
    void set_render_mode(ERenderMode mode) { mRenderMode = mode; }
    void set_debug_view(uint32_t view) { mDebugView = view; }
    void set_env_map_index(uint32_t index) { mEnvMapIndex = index; }

    Allocator* allocator() const { return mAllocator; }
    VulkanDevice* device() const { return mDevice; }
    CommandQueue* command_queue() const { return mCommandQueue; }
    CommandBuffer* command_buffer() const { return mCommandBuffer; }
    RenderTexture* color_target() const { return mColorTarget; }
    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    ETextureFormat color_format() const { return mColorFormat; }
    SceneInstance* scene() const { return mScene; }
    ERenderMode render_mode() const { return mRenderMode; }
    uint32_t debug_view() const { return mDebugView; }
    uint32_t renderer_parameter() const { return mRendererParameter; }
    uint32_t env_map_index() const { return mEnvMapIndex; }
    RenderingScene& gpu_scene() { return mGpuScene; }
    GlobalResources& globals() { return mGlobals; }
    TransientPool& transient_pool() { return mTransientPool; }
    RenderingProfiler& profiler() { return mProfiler; }
    RenderPipeline& pipeline() { return mPipeline; }

private:
    void create_color_target();
    bool record_pre_render(uint32_t cameraIndex);
    bool record_post_render(uint32_t cameraIndex);

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    CommandQueue* mCommandQueue = nullptr;
    CommandBuffer* mCommandBuffer = nullptr;
    RenderTexture* mColorTarget = nullptr;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    ETextureFormat mColorFormat = ETextureFormat::None;
    SceneInstance* mScene = nullptr;
    GlobalResources mGlobals;
    RenderingScene mGpuScene;
    RenderPipeline mPipeline;
    TransientPool mTransientPool;
    RenderingProfiler mProfiler;
    ERenderMode mRenderMode = ERenderMode::Count;
    uint32_t mDebugView = 15;
    uint32_t mRendererParameter = 0;
    uint32_t mEnvMapIndex = 0xFFFFFFFFu;
    CallbackSystem mCallbacks;
    bool mCallbacksLost = false;  // a registration found no room
    String mResourcesPath;
};

}  // namespace qel
