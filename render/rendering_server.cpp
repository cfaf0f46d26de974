/*
 * Owns a rendering device and a renderer and wraps them for callers: startup makes the device,
 * shader library, asset system, components, renderer and picking in that order and returns false
 * at the first failure; shutdown tears these down and resets the flags so startup can run again.
 * Between them one scene instance at a time is loaded or unloaded, frames are updated and
 * rendered, interop buffers are bound to the loaded scene, and pixel picks and ray traces run
 * through their own command buffer and are answered via the interop transform state.
 */
#include "render/rendering_server.h"

#include "asset_db/asset_db.h"
#include "asset_db/scene_asset.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "gpu/compute_work_groups.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "processing/texture_processor.h"
#include "render/asset_system.h"
#include "render/scene/camera_set.h"
#include "render/scene/gpu_camera.h"
#include "render/components/readback_component.h"
#include "render/scene/scene_entities.h"
#include "render/scene/scene_instance.h"
#include "render/components/window_component.h"

namespace qel {

namespace {

constexpr const char* kTag = "Rendering Server";

}  // namespace

RenderingServer::RenderingServer(Allocator* allocator)
    : mAllocator(allocator),
      mRenderer(allocator),
      mInteropReadback(allocator),
      mTransforms(allocator),
      mPicking(allocator) {}

// Frees components that shutdown did not already free; shutdown nulls them so nothing is freed
// twice.
RenderingServer::~RenderingServer() {
    if (mWindow) mAllocator->make_delete(mWindow);
    if (mReadback) mAllocator->make_delete(mReadback);
}

// Each flag adds its component at most once, so repeating a flag is harmless; only an allocation
// failure returns false, and components made before it are kept.
bool RenderingServer::add_components(uint32_t componentFlags) {
    if ((componentFlags & RenderingServerComponent_Window) && !mWindow) {
        mWindow = mAllocator->make_new<WindowComponent>(mAllocator);
        if (!mWindow) return false;
        mWindow->register_with(mRenderer);
        // The window shows the rendering profiler over the frame.
        mWindow->add_gui_callback(&WindowComponent::draw_profiler, nullptr);
    }
    if ((componentFlags & RenderingServerComponent_Readback) && !mReadback) {
        mReadback = mAllocator->make_new<ReadbackComponent>(mAllocator);
        if (!mReadback) return false;
        mReadback->register_with(mRenderer);
    }
    if ((componentFlags & RenderingServerComponent_Animation) && !mAnimationRegistered) {
        AnimationComponent::register_with(mRenderer, mAnimation, 255);
        mAnimationRegistered = true;
    }
    if ((componentFlags & RenderingServerComponent_Interop) && !mTransformsRegistered) {
        mTransforms.register_with(mRenderer, 255);
        mTransformsRegistered = true;
        mInteropReadback.register_with(mRenderer);
    }
    return true;
}

// Failures up to the shader checks tear down what was made and return false; later failures return
// false with the rest still held, which shutdown releases through its flags.
bool RenderingServer::startup(const RenderingServerStartupParams& params) {
    mWidth = params.width;
    mHeight = params.height;
    if (!GraphicsAPI::set_backend(EGraphicsBackend::Vulkan)) QEL_ASSERT_MSG("Failed to setup Vulkan API");
    mDevice = backend::create_device(EDeviceSelection(params.deviceSelectMode), params.deviceSelectValue);
    if (!mDevice) {
        QEL_ASSERT_MSG("Failed to create graphics device");
        return false;
    }
    // The device layer takes a device without ray tracing (the video encoder
    // needs none); every render mode traces rays, so the renderer does not.
    if (!backend::has_device_features(mDevice, EDeviceFeature::RayTracing)) {
        // The group holds more than ray tracing: the refusal names what is missing.
        const char* missing = backend::get_missing_device_extensions(mDevice, EDeviceFeature::RayTracing);
        if (missing[0])
            QEL_ASSERT_MSG("The device lacks %s, which the renderer needs.", missing);
        else
            QEL_ASSERT_MSG("The device offers no ray tracing (acceleration structures, ray queries and ray-tracing "
                           "pipelines), which the renderer needs.");
        backend::destroy_device(mDevice);
        mDevice = nullptr;
        return false;
    }

    // mShaderLibrary records that this server created the singleton, so only this server destroys
    // it.
    Singleton<ShaderLibrary>::create(memory_globals::system_allocator());
    mShaderLibrary = true;
    // Without its programs no pass could run: a server without them is not started.
    auto refuse_library = [this] {
        if (Singleton<ShaderLibrary>::exists()) Singleton<ShaderLibrary>::destroy();
        mShaderLibrary = false;
        backend::destroy_device(mDevice);
        mDevice = nullptr;
        return false;
    };
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    if (!library) {
        QEL_LOG_ERROR(kTag, "Out of memory: no room for the shader library; the server does not start.");
        return refuse_library();
    }
    library->set_directory(params.resourcesPath ? params.resourcesPath : "");
    // A missing or stale library reports itself.
    if (!library->load()) {
        QEL_LOG_ERROR(kTag, "The shader library could not be loaded from %s; the server does not start.",
                      params.resourcesPath ? params.resourcesPath : "");
        return refuse_library();
    }
    // A program whose work groups the device cannot run would fail at its
    // first dispatch, far from the cause.
    char refusal[256];
    // The refusal text is written into the local buffer and reported before the library and device
    // are released.
    if (!work_groups_fit(compute_work_group_need(*library), backend::get_device_limits(mDevice), *library, refusal,
                         sizeof(refusal))) {
        QEL_ASSERT_MSG("%s", refusal);
        return refuse_library();
    }
    mCommandBuffer = backend::create_command_buffer(mDevice, ECommandBufferType::Graphics);

    start_asset_system(mAllocator, params.resourcesPath, mDevice, nullptr);
    mAssetSystem = true;
    // Without its buffers the texture processor fails every sky a scene has.
    const TextureProcessor* processor = Singleton<TextureProcessor>::get();
    if (processor && processor->has_device() && !processor->complete()) {
        QEL_LOG_ERROR("RenderingServer", "The device could not make the texture processor's resources.");
        return false;
    }
    if (AssetDB* db = Singleton<AssetDB>::get()) db->set_type_flags(1, EAssetType::Texture);

    if (!add_components(params.componentFlags)) {
        QEL_LOG_ERROR("RenderingServer", "Out of memory: no room for the renderer's components.");
        return false;
    }
    mRenderer.sort_callbacks();

    RendererDesc desc;
    desc.device = mDevice;
    desc.width = mWidth;
    desc.height = mHeight;
    // A windowed server renders in BGRA order, any other in RGBA, both sRGB.
    desc.colorFormat = has_window() ? ETextureFormat::BGRA8_SRGB : ETextureFormat::RGBA8_SRGB;
    if (!mRenderer.init(desc, params.resourcesPath)) {
        QEL_LOG_ERROR("RenderingServer", "Failed to initialize renderer");
        return false;
    }
    if (!mPicking.startup(mDevice, Singleton<ShaderLibrary>::get())) return false;
    mPickCommandBuffer = backend::create_command_buffer(mDevice, ECommandBufferType::Graphics);
    if (!mPickCommandBuffer) {
        QEL_LOG_ERROR(kTag, "The command buffer for picking could not be made.");
        return false;
    }
    return true;
}

// The scene is unloaded before the renderer shuts down. Handles are checked before release and
// nulled after, so a server whose startup stopped partway can still be shut down.
void RenderingServer::shutdown() {
    if (mScene) {
        unload_scene_instance(mScene);
        mScene = nullptr;
    }
    mTransforms.unbind_scene();
    mPicking.shutdown();
    if (mPickCommandBuffer) backend::destroy_command_buffer(mPickCommandBuffer);
    mPickCommandBuffer = nullptr;
    if (mRenderer.device()) mRenderer.shutdown();
    // Nothing of this run stays registered or handed over for the next start-up.
    mRenderer.clear_callbacks();
    // Clearing these flags lets add_components register again on the next startup, since
    // clear_callbacks dropped the old registrations.
    mTransformsRegistered = mAnimationRegistered = false;
    mInteropReadback.set_output(nullptr, 0);
    if (mWindow) {
        mAllocator->make_delete(mWindow);
        mWindow = nullptr;
    }
    if (mReadback) {
        mAllocator->make_delete(mReadback);
        mReadback = nullptr;
    }
    if (mAssetSystem) shutdown_asset_system();
    mAssetSystem = false;
    if (mShaderLibrary) Singleton<ShaderLibrary>::destroy();
    mShaderLibrary = false;
    if (mCommandBuffer) backend::destroy_command_buffer(mCommandBuffer);
    if (mDevice) backend::destroy_device(mDevice);
    mCommandBuffer = nullptr;
    mDevice = nullptr;
    if (GraphicsAPI::get().backend != EGraphicsBackend::None) GraphicsAPI::reset_backend();
    mWidth = mHeight = 0;
}

// Uses the loaded scene's first camera, otherwise a camera at (0, 1, -5) with an all-ones uuid;
// either way the resolution is the server's size and the frame index restarts at 0.
void RenderingServer::reset_main_camera() {
    CameraAsset camera;
    if (mScene && mScene->cameras.size() > 0) {
        camera = mScene->cameras[0]->asset;
    } else {
        camera.uuid = 0xFFFFFFFFFFFFFFFFull;
        camera.position = float3(0.0f, 1.0f, -5.0f);
    }
    camera.resolution = uint2{mWidth, mHeight};
    GpuCamera& main = mRenderer.get_main_camera();
    gpu_camera::set_defaults(camera, main);
    gpu_camera::set_frame_index(main, 0);
}

// A missing path returns false with the current scene untouched. Otherwise the current scene is
// released before the new one loads, so a failed load leaves no scene at all.
bool RenderingServer::load_scene(const char* path) {
    if (!path || !path_exists(path)) {
        QEL_LOG_ERROR(kTag, "Scene file does not exist: %s", path ? path : "");
        return false;
    }
    if (mScene) {
        // The renderer lets go of the old scene before it is destroyed, so a
        // failed load below leaves it pointing at nothing.
        mRenderer.unset_scene();
        mTransforms.unbind_scene();
        unload_scene_instance(mScene);
        mScene = nullptr;
    }
    mScene = load_scene_instance(path, mAllocator);
    if (!mScene) {
        QEL_LOG_ERROR(kTag, "Failed to load scene: %s", path);
        return false;
    }
    // set_scene can refuse; the renderer then reports no scene and the new instance is freed.
    mRenderer.set_scene(mScene);
    if (!mRenderer.scene()) {
        // Refused by the GPU scene: the load fails and keeps nothing.
        unload_scene_instance(mScene);
        mScene = nullptr;
        QEL_LOG_ERROR(kTag, "Failed to load scene: %s", path);
        return false;
    }
    // The main camera is reset on each load, so it follows the new scene's first camera.
    reset_main_camera();
    return true;
}

bool RenderingServer::unload_scene() {
    if (!mScene) {
        QEL_ASSERT_MSG("Rendering Server: Unload scene called without any prior scene loading.");
        return false;
    }
    mRenderer.unset_scene();
    // The old scene's mapping must not drive whatever is loaded next.
    mTransforms.unbind_scene();
    unload_scene_instance(mScene);
    mScene = nullptr;
    return true;
}

bool RenderingServer::update() { return mRenderer.update(mFrameTimer.tick()); }

// True only when the code is exactly Rendered; a failed pose report adds StageFailed, so the frame
// counts as failed even if drawing succeeded.
bool RenderingServer::render_frame(uint32_t cameraIndex) {
    mLastFrameCode = mRenderer.render_frame(cameraIndex);
    // The frame's submission has completed: what its rigid and camera passes left out is known.
    if (!mTransforms.report_poses()) mLastFrameCode |= RenderResult_StageFailed;
    return mLastFrameCode == RenderResult_Rendered;
}

// Returns the raw result code rather than a bool, and ignores the result of update.
uint32_t RenderingServer::update_and_render() {
    mRenderer.update(mFrameTimer.tick());
    mLastFrameCode = mRenderer.render_frame(0xFFFFFFFFu);
    if (!mTransforms.report_poses()) mLastFrameCode |= RenderResult_StageFailed;
    return mLastFrameCode;
}

void RenderingServer::set_interop_color_buffer(GraphicsBuffer* buffer, uint64_t size) {
    mInteropReadback.set_output(buffer, size);
}

// The interop set is bound to the loaded scene, or left unbound when none is loaded; the color
// output is set even when binding fails.
bool RenderingServer::set_interop_buffers(const InteropBufferSet& buffers, const Vector<SceneReference>& references) {
    bool bound = mTransforms.set_interop(buffers, references);
    if (bound && mScene)
        bound = mTransforms.bind_scene(mScene->sceneAsset, *mScene);
    else if (bound)
        mTransforms.unbind_scene();
    mInteropReadback.set_output(buffers.colorBuffer, buffers.colorBufferSize);
    return bound;
}

// The result starts as a miss, so with no scene, or with a camera left out of the last pose
// report, answer_ray_cast receives a miss. Index 0xFFFFFFFF skips the pose check.
bool RenderingServer::pick_pixel(uint32_t cameraIndex, uint2 pixel, float3& position, SceneReference& reference) {
    PickRequest request;
    request.queue = mRenderer.command_queue();
    request.cmd = mPickCommandBuffer;
    request.scene = mScene ? &mRenderer.gpu_scene() : nullptr;
    request.cameraIndex = cameraIndex;
    request.pixel = pixel;
    RayCastResult result{};
    result.instance = kRayCastMiss;
    // A camera whose pose is not finite has no rays: its record holds an older pose.
    const bool posed = cameraIndex == 0xFFFFFFFFu || !mTransforms.camera_left_out(cameraIndex);
    if (request.scene && posed) result = mPicking.pick(request);
    return answer_ray_cast(result, &mTransforms, position, reference);
}

// Unlike pick_pixel, no camera pose is checked: only a loaded scene is needed before tracing.
bool RenderingServer::trace_ray(float3 origin, float3 direction, float2 range, float3& position,
                                SceneReference& reference) {
    TraceRequest request;
    request.queue = mRenderer.command_queue();
    request.cmd = mPickCommandBuffer;
    request.scene = mScene ? &mRenderer.gpu_scene() : nullptr;
    request.origin = origin;
    request.direction = direction;
    request.range = range;
    RayCastResult result{};
    result.instance = kRayCastMiss;
    if (request.scene) result = mPicking.trace(request);
    return answer_ray_cast(result, &mTransforms, position, reference);
}

// Forwards to the GPU scene, which clamps to the entity's triangle count and ignores static
// entities.
void RenderingServer::set_deform_entity_active_triangles(uint32_t entity, uint32_t triangles) {
    mRenderer.gpu_scene().set_active_triangles(entity, triangles);
}

}  // namespace qel
