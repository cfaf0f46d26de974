#include "render/renderer.h"

#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "render/scene/camera_set.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/scene_instance.h"
#include "render/scene/scene_lights.h"

namespace qel {

namespace {

// Closes, submits and waits: true only when the recorded work ran.
bool run_recording(CommandQueue* queue, CommandBuffer* cmd) {
    backend::close_command_buffer(cmd);
    return backend::submit_command_buffer(queue, cmd) && backend::wait_command_queue(queue);
}

uint64_t as_word(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

Renderer::Renderer(Allocator* allocator)
    : mAllocator(allocator),
      mGlobals(allocator),
      mGpuScene(allocator),
      mPipeline(allocator),
      mTransientPool(allocator),
      mProfiler(allocator),
      mCallbacks(allocator, InjectionPoint_Count),
      mResourcesPath(allocator) {}

Renderer::~Renderer() = default;

void Renderer::register_callback(uint8_t stage, StageCallback function, uint8_t priority, void* user) {
    if (stage >= InjectionPoint_Count) {
        QEL_ASSERT_MSG("Renderer: Stage %u does not exist.", uint32_t(stage));
        return;
    }
    CallbackEntry entry;
    entry.function = function;
    entry.user = user;
    entry.priority = priority;
    // A component missing a stage would run half its work: the renderer refuses to start or render.
    if (!mCallbacks.add(stage, entry)) {
        QEL_LOG_ERROR("Renderer", "Out of memory: a callback of stage %u could not be registered.", uint32_t(stage));
        mCallbacksLost = true;
    }
}

void Renderer::sort_callbacks() { mCallbacks.sort(); }

void Renderer::clear_callbacks() {
    for (CallbackList& list : mCallbacks.lists) list.entries.clear();
    mCallbacksLost = false;
}

bool Renderer::raise_stage(uint8_t stage, const void* payload) {
    return mCallbacks.invoke(stage, as_word(this), as_word(payload));
}

bool Renderer::init(const RendererDesc& desc, const char* resourcesPath) {
    mDevice = desc.device;
    if (!mDevice) {
        QEL_ASSERT_MSG("Renderer: Null device fed to the renderer.");
        return false;
    }
    if (mCallbacksLost) {
        QEL_LOG_ERROR("Renderer", "init: A component's callbacks could not all be registered; not started.");
        return false;
    }
    mCommandQueue = backend::request_command_queue(mDevice, ECommandBufferType::Graphics, 0);
    if (!mCommandQueue) {
        QEL_ASSERT_MSG("Renderer: Failed to request_shader command queue 0.");
        return false;
    }
    mCommandBuffer = backend::create_command_buffer(mDevice, ECommandBufferType::Graphics);
    if (!mCommandBuffer) {
        QEL_ASSERT_MSG("Renderer: Failed to create command buffer.");
        return false;
    }
    mWidth = desc.width;
    mHeight = desc.height;
    mColorFormat = desc.colorFormat;
    mRenderMode = ERenderMode::Forward;
    mDebugView = 0;
    mRendererParameter = 3;
    mEnvMapIndex = 0xFFFFFFFFu;
    if (!mResourcesPath.assign(resourcesPath ? resourcesPath : "")) {
        QEL_LOG_ERROR("Renderer", "init: Out of memory: no room for the resources path %s.", resourcesPath);
        return false;
    }

    mGlobals.startup(mDevice, resourcesPath);
    RenderPipelineDesc pipeline;
    pipeline.device = mDevice;
    pipeline.globals = &mGlobals;
    pipeline.width = mWidth;
    pipeline.height = mHeight;
    pipeline.colorFormat = uint32_t(mColorFormat);
    if (!mPipeline.init(pipeline, resourcesPath)) {
        QEL_LOG_ERROR("Renderer", "init: The device could not make the render pipeline's resources.");
        return false;
    }
    mGpuScene.init(mDevice, Singleton<ShaderLibrary>::get());
    mTransientPool.init(mDevice, mWidth, mHeight);
    mPipeline.upload(mCommandQueue, mCommandBuffer);
    const bool uploaded = mGlobals.upload(mCommandQueue, mCommandBuffer);
    if (!mGlobals.made()) {
        // Every frame would read constants or tables the device never made.
        QEL_LOG_ERROR("Renderer", "init: The device could not make the global resources.");
        return false;
    }
    if (!uploaded) {
        // Made but never filled: every frame would read unbaked tables.
        QEL_LOG_ERROR("Renderer", "init: The global resources could not be uploaded; not started.");
        return false;
    }
    create_color_target();
    if (!mColorTarget) {
        // Nothing could be rendered: start-up fails rather than every frame.
        QEL_LOG_ERROR("Renderer", "init: Failed to create the %u x %u colour target.", mWidth, mHeight);
        return false;
    }
    if (!mProfiler.init(mDevice)) {
        QEL_LOG_ERROR("Renderer", "init: The rendering profiler's tables or queries could not be made.");
        return false;
    }

    InitPayload payload;
    payload.colorFormat = uint32_t(mColorFormat);
    payload.width = mWidth;
    payload.height = mHeight;
    payload.resourcesPath = mResourcesPath.c_str();
    // Each component reports its own failure; the renderer is up either way.
    raise_stage(InjectionPoint_Init, &payload);
    return true;
}

void Renderer::create_color_target() {
    if (mColorTarget) backend::destroy_render_texture(mColorTarget);
    const float4 clear(0.0f, 0.0f, 0.0f, 1.0f);
    mColorTarget = backend::create_render_texture(mDevice, ETextureDimension::Tex2D, mWidth, mHeight, 1, 1,
                                                  ESampleCount::One, ETextureFlags::None, mColorFormat, &clear,
                                                  "ColorRT");
}

bool Renderer::shutdown() {
    const bool result = raise_stage(InjectionPoint_Shutdown, nullptr);
    if (mColorTarget) backend::destroy_render_texture(mColorTarget);
    mColorTarget = nullptr;
    mProfiler.shutdown();
    mTransientPool.shutdown();
    mGpuScene.shutdown();
    mScene = nullptr;
    mGlobals.release();
    mPipeline.shutdown();
    mWidth = mHeight = 0;
    mRendererParameter = 0;
    mColorFormat = ETextureFormat::None;
    if (mCommandBuffer) backend::destroy_command_buffer(mCommandBuffer);
    mCommandBuffer = nullptr;
    mCommandQueue = nullptr;
    mDevice = nullptr;
    return result;
}

bool Renderer::resize(uint32_t width, uint32_t height) {
    mWidth = width;
    mHeight = height;
    mGlobals.resize();
    mPipeline.resize(width, height);
    mTransientPool.resize(width, height);
    create_color_target();
    ResizePayload payload{width, height};
    return raise_stage(InjectionPoint_Resize, &payload);
}

bool Renderer::set_scene(SceneInstance* scene) {
    mScene = scene;
    mGpuScene.clear();
    // Scratch sized for the previous scene goes with it.
    mTransientPool.release_unused();
    if (scene && (!mGpuScene.build(*scene) || !mGpuScene.upload(mCommandQueue, mCommandBuffer))) {
        // Nothing half-built stays for frames to draw from.
        QEL_LOG_ERROR("Renderer", "The scene does not fit on the device; not set.");
        mGpuScene.clear();
        mScene = nullptr;
        mEnvMapIndex = 0xFFFFFFFFu;
        return false;
    }
    mEnvMapIndex = mGpuScene.lights().env_maps().size() > 0 ? 0 : 0xFFFFFFFFu;
    return raise_stage(InjectionPoint_SceneLoaded, nullptr);
}

bool Renderer::unset_scene() {
    // Components still see the scene while they hear of its end.
    const bool result = raise_stage(InjectionPoint_SceneUnloaded, nullptr);
    mScene = nullptr;
    mGpuScene.clear();
    mTransientPool.release_unused();
    mEnvMapIndex = 0xFFFFFFFFu;
    return result;
}

bool Renderer::update(float deltaSeconds) {
    mProfiler.begin_cpu_stage(kCpuUpdate);
    UpdatePayload payload{deltaSeconds};
    const bool result = raise_stage(InjectionPoint_Update, &payload);
    mProfiler.end_cpu_stage(kCpuUpdate);
    return result;
}

GpuCamera& Renderer::get_main_camera() { return mGpuScene.cameras().get(kMainCamera); }


bool Renderer::record_pre_render(uint32_t cameraIndex) {
    mProfiler.begin_cpu_stage(kCpuPreRender);
    mProfiler.begin_gpu_stage(mCommandBuffer, kGpuPreRender);
    // The main camera's record goes up before the components run.
    bool cameras = true;
    if (mScene && cameraIndex == 0xFFFFFFFFu) cameras = mGpuScene.cameras().upload_main_camera(mCommandBuffer);
    if (!cameras)
        QEL_LOG_ERROR("Renderer", "The camera buffers could not be made or written; the frame is not rendered.");
    RenderPayload payload;
    payload.commandBuffer = mCommandBuffer;
    const uint32_t refused = backend::get_refused_work_count(mCommandBuffer);
    const bool result = raise_stage(InjectionPoint_PreRender, &payload) && cameras;
    mProfiler.begin_gpu_stage(mCommandBuffer, kGpuUpdateGeometry);
    if (mScene) mGpuScene.update_geometry(mCommandBuffer, mTransientPool);
    mProfiler.end_gpu_stage(mCommandBuffer, kGpuUpdateGeometry);
    mProfiler.begin_gpu_stage(mCommandBuffer, kGpuUpdateRtas);
    // Moves that could not be written fail the frame (logged there) and stay for the next.
    const bool rtas = !mScene || mGpuScene.update_rtas(mCommandBuffer);
    mProfiler.end_gpu_stage(mCommandBuffer, kGpuUpdateRtas);
    mProfiler.end_gpu_stage(mCommandBuffer, kGpuPreRender);
    mProfiler.end_cpu_stage(kCpuPreRender);
    // Work refused for a refused bind recorded nothing: the stage did not do its job.
    return result && rtas && backend::get_refused_work_count(mCommandBuffer) == refused;
}

bool Renderer::record_post_render(uint32_t cameraIndex) {
    mProfiler.begin_cpu_stage(kCpuPostRender);
    mProfiler.begin_gpu_stage(mCommandBuffer, kGpuPostRender);
    RenderPayload payload;
    payload.commandBuffer = mCommandBuffer;
    payload.cameraIndex = cameraIndex;
    const uint32_t refused = backend::get_refused_work_count(mCommandBuffer);
    const bool result = raise_stage(InjectionPoint_PostRender, &payload);
    mProfiler.end_gpu_stage(mCommandBuffer, kGpuPostRender);
    mProfiler.end_cpu_stage(kCpuPostRender);
    return result && backend::get_refused_work_count(mCommandBuffer) == refused;
}

bool Renderer::pre_render(uint32_t cameraIndex) {
    // A recording that failed (refused at its submission) adds to the count too.
    const uint32_t refused = backend::get_refused_work_count(mCommandBuffer);
    backend::reset_command_buffer(mCommandBuffer);
    mGpuScene.begin_frame();
    const bool result = record_pre_render(cameraIndex);
    if (!run_recording(mCommandQueue, mCommandBuffer)) {
        QEL_LOG_ERROR("Renderer", "The pre-render stage's work did not run on the device.");
        mGpuScene.frame_not_run();
        return false;
    }
    return result && backend::get_refused_work_count(mCommandBuffer) == refused;
}

bool Renderer::post_render(uint32_t cameraIndex) {
    const uint32_t refused = backend::get_refused_work_count(mCommandBuffer);
    backend::reset_command_buffer(mCommandBuffer);
    const bool result = record_post_render(cameraIndex);
    if (!run_recording(mCommandQueue, mCommandBuffer)) {
        QEL_LOG_ERROR("Renderer", "The post-render stage's work did not run on the device.");
        return false;
    }
    return result && backend::get_refused_work_count(mCommandBuffer) == refused;
}

uint32_t Renderer::render_frame(uint32_t cameraIndex) {
    if (!mCommandBuffer || !mColorTarget) {
        QEL_ASSERT_MSG("Renderer: render_frame before init.");
        return RenderResult_NotRendered;
    }
    if (mCallbacksLost) {
        QEL_LOG_ERROR("Renderer", "A component's callbacks could not all be registered; the frame is not rendered.");
        return RenderResult_StageFailed;
    }
    mProfiler.begin_frame();
    mTransientPool.begin_frame();

    // Pre-render, the view and post-render share one submission: the device
    // layer orders each stage's reads after the writes of the stage before,
    // and nothing on the CPU reads the GPU's results in between.
    // Work refused anywhere in the recording (a refused bind, a recording
    // that failed and was not submitted) fails the frame.
    const uint32_t refused = backend::get_refused_work_count(mCommandBuffer);
    backend::reset_command_buffer(mCommandBuffer);
    mGpuScene.begin_frame();
    if (!record_pre_render(cameraIndex)) {
        // What the components recorded still runs: their state says it did.
        if (!run_recording(mCommandQueue, mCommandBuffer)) {
            QEL_LOG_ERROR("Renderer", "The failed frame's recorded work did not run on the device either.");
            mGpuScene.frame_not_run();
        }
        mProfiler.resolve();
        return RenderResult_StageFailed;
    }

    uint32_t code = RenderResult_Rendered;
    if (mScene) {
        RenderViewDesc view;
        view.commandQueue = mCommandQueue;
        view.commandBuffer = mCommandBuffer;
        view.renderMode = mRenderMode;
        view.debugView = mDebugView;
        view.rendererParameter = mRendererParameter;
        view.envMapIndex = mEnvMapIndex;
        view.gpuScene = &mGpuScene;
        view.globals = &mGlobals;
        view.cameraIndex = cameraIndex;
        view.transientPool = &mTransientPool;
        view.profiler = &mProfiler;
        code = mPipeline.record_view(view, mColorTarget) ? RenderResult_Rendered : RenderResult_NotRendered;
    } else {
        const float4 clear(0.0f, 0.0f, 0.0f, 1.0f);
        backend::cmdb_clear_render_texture(mCommandBuffer, mColorTarget, &clear);
        code = RenderResult_NoScene;
    }

    const bool postResult = record_post_render(cameraIndex);
    const bool ran = run_recording(mCommandQueue, mCommandBuffer);
    // The timestamps are read only once the submission is done.
    mProfiler.resolve();
    if (!ran) {
        // Nothing of the frame happened: the scene changes it took are still
        // owed, and its frame index is not used up. The device layer put the
        // tracked layouts back where the device has them. Refused work (its
        // recording is never submitted) was said where it was refused.
        if (backend::get_refused_work_count(mCommandBuffer) == refused)
            QEL_LOG_ERROR("Renderer", "The frame's work did not run on the device; the frame is not rendered.");
        mGpuScene.frame_not_run();
        return postResult ? RenderResult_NotRendered : RenderResult_StageFailed;
    }
    if (code != RenderResult_NotRendered && backend::get_refused_work_count(mCommandBuffer) != refused)
        code = RenderResult_NotRendered;
    // A view that was not rendered may have lost the first half of the frame
    // (a failed submission before the denoiser): the scene changes go up again.
    if (code == RenderResult_NotRendered) mGpuScene.frame_not_run();
    if (!postResult) return RenderResult_StageFailed;

    if (mScene && (cameraIndex == kMainCameraView || cameraIndex < mGpuScene.cameras().count())) {
        GpuCamera& camera = mGpuScene.cameras().get(int32_t(cameraIndex));
        gpu_camera::set_frame_index(camera, uint32_t(gpu_camera::get_frame_index(camera)) + 1);
    }
    return code;
}

}  // namespace qel
