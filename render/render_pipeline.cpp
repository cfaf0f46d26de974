// The four render modes side by side: each mode is the order of its passes and
// the targets they share, which reads best in one file.
#include "render/render_pipeline.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "render/scene/camera_set.h"
#include "render/global_resources.h"
#include "render/scene/gpu_camera.h"
#include "render/rendering_profiler.h"
#include "render/scene/rendering_scene.h"
#include "render/scene/scene_lights.h"
#include "render/transient_pool.h"

namespace qel {

namespace {

constexpr const char* kTag = "RenderPipeline";
constexpr uint32_t kHdrFormat = uint32_t(ETextureFormat::RG11B10_Float);
constexpr uint32_t kDepthFormat = uint32_t(ETextureFormat::D32_Float);
constexpr uint32_t kVisibilityFormat = uint32_t(ETextureFormat::R32_UInt);
constexpr uint32_t kGBuffer0Format = uint32_t(ETextureFormat::RG32_UInt);
constexpr uint32_t kGBuffer1Format = uint32_t(ETextureFormat::R32_UInt);
constexpr uint16_t kTex2D = uint16_t(ETextureDimension::Tex2D);
constexpr uint8_t kUav = uint8_t(ETextureFlags::UAV);

uint8_t sample_count_code(uint32_t samples) {
    switch (samples) {
        case 2: return uint8_t(ESampleCount::Two);
        case 4: return uint8_t(ESampleCount::Four);
        case 8: return uint8_t(ESampleCount::Eight);
        default: return uint8_t(ESampleCount::One);
    }
}

// The result of one step of a view; the first step that fails is the view's cause.
bool step(bool result, RenderPipeline::EViewStep name, RenderPipeline::EViewStep& failed) {
    if (!result && failed == RenderPipeline::EViewStep::None) failed = name;
    return result;
}

const char* mode_name(ERenderMode mode) {
    switch (mode) {
        case ERenderMode::Forward: return "Forward";
        case ERenderMode::FastPathTracer: return "FastPathTracer";
        default: return "RefPathTracer";
    }
}

const char* step_name(RenderPipeline::EViewStep step) {
    using S = RenderPipeline::EViewStep;
    switch (step) {
        case S::Batch: return "batches";
        case S::Geometry: return "geometry";
        case S::Sky: return "sky";
        case S::Lighting: return "lighting";
        case S::Denoise: return "denoiser";
        case S::Overlays: return "overlays";
        case S::PostProcess: return "post-processing";
        default: return "";
    }
}

// Whether an overlay pass may draw: only then does the overlay step need
// the view's depth and a cleared light field.
bool has_overlays(RenderingScene& scene) { return scene.splats().splat_count() > 0 || scene.light_field().present(); }

}  // namespace

uint32_t msaa_samples(uint32_t antiAliasing) {
    // What the camera asks for; device_msaa_samples lowers it to what the device offers.
    switch (antiAliasing) {
        case 3: return 2;
        case 4: return 4;
        case 5: return 8;
        default: return 1;
    }
}

uint32_t device_msaa_samples(VulkanDevice* device, uint32_t requested) {
    if (requested <= 1 || !device) return 1;
    const EDeviceFeature wanted = requested == 2   ? EDeviceFeature::Msaa2x
                                  : requested == 4 ? EDeviceFeature::Msaa4x
                                                   : EDeviceFeature::Msaa8x;
    if (backend::has_device_features(device, wanted)) return requested;
    return backend::has_device_features(device, EDeviceFeature::Msaa4x) ? 4 : 1;
}

GlobalConstants make_global_constants(const RenderViewDesc& view, uint32_t sceneCameraCount, uint32_t width,
                                      uint32_t height) {
    GlobalConstants c;
    c.cameraIndex = view.cameraIndex == 0xFFFFFFFFu ? sceneCameraCount : view.cameraIndex;
    if (view.gpuScene) {
        c.lightCount = view.gpuScene->lights().lights().size();
        c.entityCount = view.gpuScene->entity_count();
        c.instanceCount = view.gpuScene->instance_count();
        // "Env Lights" holds more records than the scene has maps (a
        // placeholder without any, slack for more) and the programs cannot
        // tell them apart: an index that names no map of the scene stays -1,
        // no environment, a black sky in every program.
        if (view.envMapIndex < view.gpuScene->lights().env_maps().size()) c.envMapIndex = int32_t(view.envMapIndex);
    }
    c.rendererParameter = view.rendererParameter;
    c.debugView = view.debugView;
    c.renderWidth = float(width);
    c.renderHeight = float(height);
    c.invRenderWidth = width ? 1.0f / float(width) : 0.0f;
    c.invRenderHeight = height ? 1.0f / float(height) : 0.0f;
    return c;
}

bool RenderPipeline::init(const RenderPipelineDesc& desc, const char* resourcesPath) {
    mDevice = desc.device;
    mWidth = desc.width;
    mHeight = desc.height;
    mColorFormat = desc.colorFormat;
    // The passes' results are not combined: a pass that failed reports
    // itself and records nothing.
    mBatch.init(mDevice);
    mSky.init(mDevice, ETextureFormat::RG11B10_Float, ETextureFormat::D32_Float);
    const bool forward = mForward.init(mDevice);
    mVisibility.init(mDevice);
    mFastPathTracer.init(mDevice);
    mReferencePT.init(mDevice);
    mDebug.init(mDevice, ETextureFormat(mColorFormat), ETextureFormat::D32_Float);
    mPostProcess.init(mDevice, resourcesPath, ETextureFormat(mColorFormat));
    mComposite.init(mDevice);
    mSplatting.init(mDevice, ETextureFormat::RGBA16_Float, ETextureFormat::D32_Float);
    mLightFieldTrace.init(mDevice);
    mDepthResolve.init(mDevice);
    // Disabled, with its warning, where the library or a device for the GPU is missing.
    mDenoiser.init(mDevice, {mWidth, mHeight, nullptr});
    // A Forward pass or a denoiser whose buffers the device could not make
    // would fail (or leave noisy) every frame that needs it: start-up is
    // refused instead.
    return forward && !mDenoiser.device_refused();
}

void RenderPipeline::upload(CommandQueue* queue, CommandBuffer* cmd) {
    mPostProcess.upload(queue, cmd);
    backend::reset_command_buffer(cmd);
}

void RenderPipeline::shutdown() {
    release_forward_draws();
    mDenoiser.release();
    mBatch.release();
    mSky.release();
    mForward.release();
    mVisibility.release();
    mFastPathTracer.release();
    mReferencePT.release();
    mDebug.release();
    mPostProcess.release();
    mComposite.release();
    mSplatting.release();
    mLightFieldTrace.release();
    mDepthResolve.release();
    mDevice = nullptr;
}

void RenderPipeline::resize(uint32_t width, uint32_t height) {
    const bool changed = width != mWidth || height != mHeight;
    mWidth = width;
    mHeight = height;
    // The denoiser's buffer holds views of the render size: made again for
    // the new one, or a grown view would not fit it.
    if (changed && mDevice) mDenoiser.init(mDevice, {mWidth, mHeight, nullptr});
}

void RenderPipeline::reload_pipelines() {
    mBatch.reload();
    mSky.reload();
    mForward.reload();
    mVisibility.reload();
    mFastPathTracer.reload();
    mReferencePT.reload();
    mDebug.reload();
    mPostProcess.reload();
    mComposite.reload();
    mSplatting.reload();
    mLightFieldTrace.reload();
    mDepthResolve.reload();
    mDenoiser.reload();
}

bool RenderPipeline::view_fits(const RenderViewDesc& view) const {
    if (!view.gpuScene || !view.commandBuffer || !view.commandQueue || !view.globals || !view.transientPool) {
        QEL_ASSERT_MSG("RenderPipeline: render_view without a scene, command buffer, queue, globals or pool.");
        return false;
    }
    // An index past the scene's cameras would reach the programs as a record
    // index past the camera buffer.
    const uint32_t sceneCameras = view.gpuScene->cameras().count();
    if (view.cameraIndex != kMainCameraView && view.cameraIndex >= sceneCameras) {
        QEL_LOG_ERROR(kTag, "Camera %u does not exist: the scene has %u cameras.", view.cameraIndex, sceneCameras);
        return false;
    }
    const uint2 resolution = gpu_camera::get_resolution(view.gpuScene->cameras().get(int32_t(view.cameraIndex)));
    return resolution.x <= mWidth && resolution.y <= mHeight;
}

bool RenderPipeline::render_view(const RenderViewDesc& view, RenderTexture* output) {
    if (!view_fits(view)) return false;
    backend::reset_command_buffer(view.commandBuffer);
    const bool rendered = record_view(view, output);
    backend::close_command_buffer(view.commandBuffer);
    if (!backend::submit_command_buffer(view.commandQueue, view.commandBuffer) ||
        !backend::wait_command_queue(view.commandQueue)) {
        QEL_LOG_ERROR(kTag, "The view's work did not run on the device; it is not rendered.");
        return false;
    }
    return rendered;
}

bool RenderPipeline::record_view(const RenderViewDesc& view, RenderTexture* output) {
    if (!view_fits(view)) return false;
    const GpuCamera& camera = view.gpuScene->cameras().get(int32_t(view.cameraIndex));
    const uint2 resolution = gpu_camera::get_resolution(camera);

    RenderingProfiler* profiler = view.profiler;
    if (profiler) profiler->begin_cpu_stage(kCpuRender);
    if (profiler) profiler->begin_gpu_stage(view.commandBuffer, kGpuRender);

    // Refused work (a bind of its pipeline was refused) recorded nothing, and
    // a refused upload of the view's constants leaves those of the view
    // before it in the recording: counted from here, both fail this view.
    const uint32_t refusedBefore = backend::get_refused_work_count(view.commandBuffer);
    GlobalConstants constants = make_global_constants(view, view.gpuScene->cameras().count(), mWidth, mHeight);
    // Per view, so sample sequences move on for scene cameras too, whose
    // records reach the device only with a whole-set upload.
    constants.frameIndex = gpu_camera::get_frame_index(camera);
    // Unwritten, the buffer holds another view's or frame's constants.
    if (!backend::set_constant_buffer_data(view.globals->mGlobalConstants, &constants, sizeof(constants))) {
        QEL_LOG_ERROR(kTag, "The view's constants could not be written; the view is not rendered.");
        if (profiler) profiler->end_gpu_stage(view.commandBuffer, kGpuRender);
        if (profiler) profiler->end_cpu_stage(kCpuRender);
        return false;
    }
    backend::cmdb_upload_constant_buffer(view.commandBuffer, view.globals->mGlobalConstants);

    // The passes write only the camera's area; the rest of a larger target
    // is shown by the window and must not keep what earlier views left.
    if (output && (resolution.x < mWidth || resolution.y < mHeight)) {
        const float4 opaqueBlack(0.0f, 0.0f, 0.0f, 1.0f);
        backend::cmdb_clear_render_texture(view.commandBuffer, output, &opaqueBlack);
    }

    bool rendered = false;
    const uint32_t samples = device_msaa_samples(mDevice, msaa_samples(gpu_camera::get_anti_aliasing(camera)));
    const bool noInstances = view.gpuScene->instance_count() == 0;
    switch (view.renderMode) {
        case ERenderMode::Forward:
            rendered = render_forward(view, camera, output, resolution, samples);
            break;
        // Both path tracers render in Forward on a scene without instances.
        case ERenderMode::FastPathTracer:
            rendered = noInstances ? render_forward(view, camera, output, resolution, samples)
                                   : render_fast_path_tracer(view, camera, output, resolution, samples);
            break;
        case ERenderMode::RefPathTracer:
            rendered = noInstances ? render_forward(view, camera, output, resolution, samples)
                                   : render_reference_path_tracer(view, camera, output, resolution);
            break;
        case ERenderMode::Debug:
            rendered = render_debug(view, output, resolution);
            break;
        default:
            // Count and unknown modes draw nothing, which is a view not rendered.
            QEL_LOG_ERROR(kTag, "Render mode %u draws nothing.", uint32_t(view.renderMode));
            break;
    }

    // Logged once while the refusals last, like a failed pass.
    if (rendered && backend::get_refused_work_count(view.commandBuffer) != refusedBefore) {
        if (!mReportedRefusal) QEL_LOG_ERROR(kTag, "Work of the view was refused; the view is not rendered.");
        mReportedRefusal = true;
        rendered = false;
    } else if (rendered) {
        mReportedRefusal = false;
    }

    if (profiler) profiler->end_gpu_stage(view.commandBuffer, kGpuRender);
    if (profiler) profiler->end_cpu_stage(kCpuRender);
    return rendered;
}

bool RenderPipeline::view_outcome(ERenderMode mode, EViewStep failed) {
    uint32_t& reported = mReportedFailures[uint32_t(mode) < 3 ? uint32_t(mode) : 2];
    if (failed == EViewStep::None) {
        reported = 0;
        return true;
    }
    const uint32_t cause = 1u << uint32_t(failed);
    if (!(reported & cause)) {
        if (failed == EViewStep::Targets)
            QEL_LOG_ERROR(kTag, "The transient pool has no targets left for the %s view.", mode_name(mode));
        else
            QEL_LOG_ERROR(kTag, "A pass of the %s view failed (%s); the view is not rendered.", mode_name(mode),
                          step_name(failed));
    }
    reported |= cause;
    return false;
}

bool RenderPipeline::render_forward(const RenderViewDesc& view, const GpuCamera& camera, RenderTexture* output,
                                    uint2 resolution, uint32_t samples) {
    TransientPool& pool = *view.transientPool;
    CommandBuffer* cmd = view.commandBuffer;
    RenderingProfiler* profiler = view.profiler;
    RenderingScene* scene = view.gpuScene;
    GlobalResources* globals = view.globals;
    const uint32_t instances = scene->instance_count();
    const uint32_t w = resolution.x, h = resolution.y;

    // Every target goes back to the pool on every way out of the view.
    ScopedTransient colour =
        acquire_scoped_render_texture(pool, kTex2D, uint8_t(ESampleCount::One), kUav, kHdrFormat, 1);
    ScopedTransient depth = acquire_scoped_render_texture(pool, kTex2D, uint8_t(ESampleCount::One), 0, kDepthFormat, 1);
    if (!colour.valid() || !depth.valid()) return view_outcome(ERenderMode::Forward, EViewStep::Targets);
    RenderTexture* colourRT = colour.render_texture();
    RenderTexture* depthRT = depth.render_texture();

    const SkyBindings sky = SkyPass::bindings_of(*scene, *globals);
    ScopedTransient coverage;
    bool skyInGrading = false;
    EViewStep failed = EViewStep::None;
    bool ok = instances == 0 || step(update_forward_draws(view), EViewStep::Batch, failed);
    GraphicsBuffer* arguments = mForwardDraws.arguments;
    GraphicsBuffer* indirection = mForwardDraws.indirection;
    GraphicsBuffer* commands = mForwardDraws.commands;

    if (samples <= 1) {
        // The colour starts every view black (the anti-aliasing filters read
        // past a camera smaller than the target); the forward pass clears the
        // depth it draws with.
        const float4 black(0.0f, 0.0f, 0.0f, 0.0f);
        backend::cmdb_clear_render_texture(cmd, colourRT, &black);
        if (profiler) profiler->begin_gpu_stage(cmd, kGpuForward);
        ok = ok && step(mForward.execute({scene, globals, w, h, cmd, arguments, indirection, colourRT, depthRT, &pool,
                                          ESampleCount::One, nullptr, commands}),
                        EViewStep::Geometry, failed);
        if (profiler) profiler->end_gpu_stage(cmd, kGpuForward);
        if (profiler) profiler->begin_gpu_stage(cmd, kGpuSky);
        ok = ok && step(mSky.execute({scene, globals, w, h, cmd, colourRT, depthRT}), EViewStep::Sky, failed);
        if (profiler) profiler->end_gpu_stage(cmd, kGpuSky);
        ok = ok && step(render_overlays(view, resolution, colourRT, depthRT, nullptr, nullptr), EViewStep::Overlays,
                        failed);
    } else {
        // The composite writes every pixel of the view: the colour needs no
        // clear, and the sky is worked out there for the pixels the geometry
        // leaves partly or wholly uncovered. Without overlays, grading does
        // the composite's work when it reads the colour texel by texel.
        const uint8_t code = sample_count_code(samples);
        ScopedTransient msDepth = acquire_scoped_render_texture(pool, kTex2D, code, 0, kDepthFormat, 1);
        coverage = acquire_scoped_render_texture(pool, kTex2D, uint8_t(ESampleCount::One), kUav,
                                                 uint32_t(ETextureFormat::RG8), 1);
        ok = ok && step(msDepth.valid() && coverage.valid(), EViewStep::Targets, failed);
        if (profiler) profiler->begin_gpu_stage(cmd, kGpuForward);
        if (ok) {
            // The pass shades and resolves in one: the colour is the average of
            // the samples geometry covered. Only overlays read the depth.
            ok = step(mForward.execute({scene, globals, w, h, cmd, arguments, indirection, colourRT,
                                        msDepth.render_texture(), &pool, ESampleCount(code), coverage.render_texture(),
                                        commands}) &&
                          (!has_overlays(*scene) || mDepthResolve.execute(cmd, w, h, msDepth.render_texture(), depthRT)),
                      EViewStep::Geometry, failed);
        }
        if (profiler) profiler->end_gpu_stage(cmd, kGpuForward);
        msDepth.reset();
        skyInGrading = output && !has_overlays(*scene) && mPostProcess.composites_sky(camera);
        if (!skyInGrading)
            ok = ok && step(render_overlays(view, resolution, colourRT, depthRT, coverage.render_texture(), nullptr, &sky),
                            EViewStep::Overlays, failed);
    }

    if (profiler) profiler->begin_gpu_stage(cmd, kGpuPostProcess);
    if (ok && output) {
        PostProcessArgs post{&pool, globals, scene, &camera, cmd, colourRT, output, scene->cameras().buffer()};
        if (skyInGrading) {
            post.coverage = coverage.render_texture();
            post.sky = &sky;
        }
        ok = step(mPostProcess.execute(post), EViewStep::PostProcess, failed);
    }
    if (profiler) profiler->end_gpu_stage(cmd, kGpuPostProcess);
    return view_outcome(ERenderMode::Forward, failed);
}

bool RenderPipeline::update_forward_draws(const RenderViewDesc& view) {
    RenderingScene* scene = view.gpuScene;
    ForwardDraws& draws = mForwardDraws;
    const uint32_t n = scene->instance_count();
    if (draws.scene == scene && draws.inputs == scene->draw_inputs() && draws.instances == n) return true;
    draws.scene = nullptr;  // until the new ones are recorded
    if (draws.capacity < n) {
        release_forward_draws();
        const EGraphicsBufferType gpu = EGraphicsBufferType::GPU;
        const EGraphicsBufferFlags indirect = EGraphicsBufferFlags::Indirect;
        draws.arguments = backend::create_graphics_buffer(mDevice, 64, 4, gpu, indirect, "Forward Batch Arguments");
        draws.indirection =
            backend::create_graphics_buffer(mDevice, BatchPass::indirection_bytes(n), 4, gpu, EGraphicsBufferFlags::None, "Forward Batches");
        draws.commands =
            backend::create_graphics_buffer(mDevice, ForwardPass::draw_list_bytes(n), 4, gpu, indirect, "Forward Draws");
        if (!draws.arguments || !draws.indirection || !draws.commands) {
            QEL_LOG_ERROR(kTag, "No room for the draws of %u meshlet instances.", n);
            release_forward_draws();
            return false;
        }
        draws.capacity = n;
    }
    RenderingProfiler* profiler = view.profiler;
    CommandBuffer* cmd = view.commandBuffer;
    if (profiler) profiler->begin_gpu_stage(cmd, kGpuBatch);
    // A refused stage leaves the list unwritten: nothing may draw from it,
    // now or in a later frame.
    const uint32_t refused = backend::get_refused_work_count(cmd);
    bool ok = mBatch.execute({scene, view.globals, view.transientPool, cmd, draws.arguments, draws.indirection});
    if (ok) {
        ForwardPassArgs args;
        args.scene = scene;
        args.globals = view.globals;
        args.cmd = cmd;
        args.batchArguments = draws.arguments;
        args.batchIndirection = draws.indirection;
        mForward.record_draw_commands(args, draws.commands);
        ok = backend::get_refused_work_count(cmd) == refused;
    }
    if (profiler) profiler->end_gpu_stage(cmd, kGpuBatch);
    if (!ok) return false;
    draws.scene = scene;
    draws.inputs = scene->draw_inputs();
    draws.instances = n;
    return true;
}

void RenderPipeline::release_forward_draws() {
    for (GraphicsBuffer** buffer : {&mForwardDraws.arguments, &mForwardDraws.indirection, &mForwardDraws.commands}) {
        if (*buffer) backend::destroy_graphics_buffer(*buffer);
        *buffer = nullptr;
    }
    mForwardDraws = ForwardDraws();
}

bool RenderPipeline::render_fast_path_tracer(const RenderViewDesc& view, const GpuCamera& camera,
                                             RenderTexture* output, uint2 resolution, uint32_t samples) {
    TransientPool& pool = *view.transientPool;
    CommandBuffer* cmd = view.commandBuffer;
    RenderingProfiler* profiler = view.profiler;
    RenderingScene* scene = view.gpuScene;
    GlobalResources* globals = view.globals;
    const uint32_t w = resolution.x, h = resolution.y;
    const uint8_t one = uint8_t(ESampleCount::One);

    ScopedTransient batchArguments = acquire_scoped_buffer(pool, 64, 4, uint32_t(EGraphicsBufferFlags::Indirect),
                                                           uint32_t(EGraphicsBufferType::GPU));
    ScopedTransient batchIndirection =
        acquire_scoped_buffer(pool, 4 * scene->instance_count() + 16, 4, 0, uint32_t(EGraphicsBufferType::GPU));
    ScopedTransient gbuffer0 = acquire_scoped_render_texture(pool, kTex2D, one, kUav, kGBuffer0Format, 1);
    ScopedTransient colour = acquire_scoped_render_texture(pool, kTex2D, one, kUav, kHdrFormat, 1);
    ScopedTransient depth = acquire_scoped_render_texture(pool, kTex2D, one, 0, kDepthFormat, 1);
    if (!batchArguments.valid() || !batchIndirection.valid() || !gbuffer0.valid() || !colour.valid() ||
        !depth.valid())
        return view_outcome(ERenderMode::FastPathTracer, EViewStep::Targets);
    RenderTexture* colourRT = colour.render_texture();
    RenderTexture* depthRT = depth.render_texture();
    const float4 black(0.0f, 0.0f, 0.0f, 0.0f);
    backend::cmdb_clear_render_texture(cmd, colourRT, &black);
    backend::cmdb_clear_depth(cmd, depthRT, 0.0f);

    EViewStep failed = EViewStep::None;
    if (profiler) profiler->begin_gpu_stage(cmd, kGpuBatch);
    bool ok = step(mBatch.execute({scene, globals, &pool, cmd, batchArguments.buffer(), batchIndirection.buffer()}),
                   EViewStep::Batch, failed);
    if (profiler) profiler->end_gpu_stage(cmd, kGpuBatch);

    // Multisampled, the visibility and G-buffer 1 stay so for the lighting
    // programs, which read them per sample; G-buffer 0 is resolved.
    const bool multisampled = samples > 1;
    const uint8_t code = sample_count_code(samples);
    const uint8_t targetFlags = multisampled ? 0 : kUav;
    ScopedTransient visibility = acquire_scoped_render_texture(pool, kTex2D, code, targetFlags, kVisibilityFormat, 1);
    ScopedTransient gbuffer1 = acquire_scoped_render_texture(pool, kTex2D, code, targetFlags, kGBuffer1Format, 1);
    ScopedTransient msGBuffer0, msDepth, coverage, background;
    if (multisampled) {
        msGBuffer0 = acquire_scoped_render_texture(pool, kTex2D, code, 0, kGBuffer0Format, 1);
        msDepth = acquire_scoped_render_texture(pool, kTex2D, code, 0, kDepthFormat, 1);
        coverage = acquire_scoped_render_texture(pool, kTex2D, one, kUav, uint32_t(ETextureFormat::RG8), 1);
        background = acquire_scoped_render_texture(pool, kTex2D, one, 0, kHdrFormat, 1);
        ok = ok && step(msGBuffer0.valid() && msDepth.valid() && coverage.valid() && background.valid(),
                        EViewStep::Targets, failed);
    }
    ok = ok && step(visibility.valid() && gbuffer1.valid(), EViewStep::Targets, failed);

    if (profiler) profiler->begin_gpu_stage(cmd, kGpuVisibility);
    if (ok && !multisampled) {
        ok = mVisibility.execute({scene, globals, w, h, cmd, batchArguments.buffer(), batchIndirection.buffer(),
                                  visibility.render_texture(), gbuffer0.render_texture(), gbuffer1.render_texture(),
                                  depthRT});
    } else if (ok) {
        ok = mVisibility.execute({scene, globals, w, h, cmd, batchArguments.buffer(), batchIndirection.buffer(),
                                  visibility.render_texture(), msGBuffer0.render_texture(),
                                  gbuffer1.render_texture(), msDepth.render_texture()}) &&
             mVisibility.resolve({w, h, samples, cmd, msGBuffer0.render_texture(), msDepth.render_texture(),
                                  gbuffer0.render_texture(), coverage.render_texture()}) &&
             mDepthResolve.execute(cmd, w, h, msDepth.render_texture(), depthRT);
    }
    if (profiler) profiler->end_gpu_stage(cmd, kGpuVisibility);
    step(ok, EViewStep::Geometry, failed);
    batchIndirection.reset();
    batchArguments.reset();

    if (profiler) profiler->begin_gpu_stage(cmd, kGpuSky);
    if (ok && multisampled) {
        backend::cmdb_clear_render_texture(cmd, background.render_texture(), &black);
        ok = mSky.execute({scene, globals, w, h, cmd, background.render_texture(), depthRT});
    } else if (ok) {
        ok = mSky.execute({scene, globals, w, h, cmd, colourRT, depthRT});
    }
    if (profiler) profiler->end_gpu_stage(cmd, kGpuSky);
    step(ok, EViewStep::Sky, failed);

    FastPathTracerArgs args;
    args.pool = &pool;
    args.scene = scene;
    args.globals = globals;
    args.cmd = cmd;
    args.width = w;
    args.height = h;
    args.spp = gpu_camera::get_spp(camera);
    args.sampleRate = multisampled ? code : uint8_t(0);
    args.visibility = visibility.render_texture();
    // The lighting programs read the surface per sample.
    args.gbuffer0 = multisampled ? msGBuffer0.render_texture() : gbuffer0.render_texture();
    args.gbuffer1 = gbuffer1.render_texture();
    args.depth = depthRT;
    args.coverage = multisampled ? coverage.render_texture() : nullptr;
    args.msDepth = multisampled ? msDepth.render_texture() : nullptr;
    args.color = colourRT;
    if (profiler) profiler->begin_gpu_stage(cmd, kGpuFptIndirect);
    ok = ok && step(mFastPathTracer.execute_indirect(args), EViewStep::Lighting, failed);
    if (profiler) profiler->end_gpu_stage(cmd, kGpuFptIndirect);
    args.msDepth = nullptr;
    msDepth.reset();

    // The indirect light alone is denoised, with the resolved G-buffer 0, before
    // the direct light (sharp already) is added.
    if (ok && gpu_camera::get_denoise(camera))
        ok = step(denoise(view, resolution, colourRT, gbuffer0.render_texture()), EViewStep::Denoise, failed);

    if (profiler) profiler->begin_gpu_stage(cmd, kGpuFptDirect);
    ok = ok && step(mFastPathTracer.execute_direct(args), EViewStep::Lighting, failed);
    if (profiler) profiler->end_gpu_stage(cmd, kGpuFptDirect);

    ok = ok && step(render_overlays(view, resolution, colourRT, depthRT,
                                    multisampled ? coverage.render_texture() : nullptr,
                                    multisampled ? background.render_texture() : nullptr),
                    EViewStep::Overlays, failed);
    background.reset();
    coverage.reset();
    msGBuffer0.reset();
    gbuffer1.reset();
    visibility.reset();
    gbuffer0.reset();

    if (profiler) profiler->begin_gpu_stage(cmd, kGpuPostProcess);
    if (ok && output)
        step(mPostProcess.execute({&pool, globals, scene, &camera, cmd, colourRT, output, scene->cameras().buffer()}),
             EViewStep::PostProcess, failed);
    if (profiler) profiler->end_gpu_stage(cmd, kGpuPostProcess);
    return view_outcome(ERenderMode::FastPathTracer, failed);
}

bool RenderPipeline::render_reference_path_tracer(const RenderViewDesc& view, const GpuCamera& camera,
                                                  RenderTexture* output, uint2 resolution) {
    TransientPool& pool = *view.transientPool;
    CommandBuffer* cmd = view.commandBuffer;
    RenderingProfiler* profiler = view.profiler;
    RenderingScene* scene = view.gpuScene;
    GlobalResources* globals = view.globals;
    const uint8_t one = uint8_t(ESampleCount::One);

    ScopedTransient colour = acquire_scoped_render_texture(pool, kTex2D, one, kUav, kHdrFormat, 1);
    ScopedTransient gbuffer0 =
        acquire_scoped_render_texture(pool, kTex2D, one, kUav, kGBuffer0Format, 1);
    ScopedTransient depth = acquire_scoped_render_texture(pool, kTex2D, one, 0, kDepthFormat, 1);
    ScopedTransient coverage = acquire_scoped_render_texture(pool, kTex2D, one, kUav, uint32_t(ETextureFormat::RG8), 1);
    if (!colour.valid() || !gbuffer0.valid() || !depth.valid() || !coverage.valid())
        return view_outcome(ERenderMode::RefPathTracer, EViewStep::Targets);
    RenderTexture* colourRT = colour.render_texture();
    RenderTexture* depthRT = depth.render_texture();

    if (profiler) profiler->begin_gpu_stage(cmd, kGpuReferencePt);
    EViewStep failed = EViewStep::None;
    bool ok = step(mReferencePT.execute({scene, globals, &pool, &resolution, gpu_camera::get_spp(camera), cmd,
                                         colourRT, gbuffer0.render_texture(), depthRT, coverage.render_texture()}),
                   EViewStep::Lighting, failed);
    if (profiler) profiler->end_gpu_stage(cmd, kGpuReferencePt);

    ScopedTransient background = acquire_scoped_render_texture(pool, kTex2D, one, kUav, kHdrFormat, 1);
    ok = ok && step(background.valid(), EViewStep::Targets, failed);
    if (profiler) profiler->begin_gpu_stage(cmd, kGpuSky);
    if (ok) {
        // Where any sample hit, the traced colour is the whole pixel (its
        // missed samples carry the sky) and the composite weighs this by zero.
        const float4 black(0.0f, 0.0f, 0.0f, 0.0f);
        backend::cmdb_clear_render_texture(cmd, background.render_texture(), &black);
        ok = step(mSky.execute({scene, globals, resolution.x, resolution.y, cmd, background.render_texture(), depthRT}),
                  EViewStep::Sky, failed);
    }
    if (profiler) profiler->end_gpu_stage(cmd, kGpuSky);
    if (ok && gpu_camera::get_denoise(camera))
        ok = step(denoise(view, resolution, colourRT, gbuffer0.render_texture()), EViewStep::Denoise, failed);
    gbuffer0.reset();
    ok = ok && step(render_overlays(view, resolution, colourRT, depthRT, coverage.render_texture(),
                                    background.render_texture()),
                    EViewStep::Overlays, failed);

    if (profiler) profiler->begin_gpu_stage(cmd, kGpuPostProcess);
    if (ok && output)
        step(mPostProcess.execute({&pool, globals, scene, &camera, cmd, colourRT, output, scene->cameras().buffer()}),
             EViewStep::PostProcess, failed);
    if (profiler) profiler->end_gpu_stage(cmd, kGpuPostProcess);
    return view_outcome(ERenderMode::RefPathTracer, failed);
}

bool RenderPipeline::render_debug(const RenderViewDesc& view, RenderTexture* output, uint2 resolution) {
    ScopedTransient depth =
        acquire_scoped_render_texture(*view.transientPool, kTex2D, uint8_t(ESampleCount::One), 0, kDepthFormat, 1);
    // Each failure is logged once while it lasts, as the lit modes' are.
    if (!depth.valid() || !output) {
        if (!mReportedDebugFailure) QEL_LOG_ERROR(kTag, "The Debug view has no output or depth target.");
        mReportedDebugFailure = true;
        return false;
    }
    RenderingProfiler* profiler = view.profiler;
    if (profiler) profiler->begin_gpu_stage(view.commandBuffer, kGpuDebug);
    const bool ok = mDebug.execute({view.gpuScene, view.globals, view.commandBuffer, resolution.x, resolution.y, output,
                                    depth.render_texture()});
    if (profiler) profiler->end_gpu_stage(view.commandBuffer, kGpuDebug);
    if (!ok && !mReportedDebugFailure) QEL_LOG_ERROR(kTag, "The debug pass failed; the view is not rendered.");
    mReportedDebugFailure = !ok;
    return ok;
}

bool RenderPipeline::denoise(const RenderViewDesc& view, uint2 resolution, RenderTexture* colour,
                             RenderTexture* gbuffer0) {
    RenderingProfiler* profiler = view.profiler;
    if (profiler) profiler->begin_cpu_stage(kCpuDenoise);
    // A denoiser the device could not make again for a new size is not a
    // device without one: the view fails rather than come back noisy.
    bool ok = !mDenoiser.device_refused();
    if (mDenoiser.is_enabled()) {
        if (profiler) profiler->begin_gpu_stage(view.commandBuffer, kGpuDenoise);
        ok = mDenoiser.denoise({view.commandQueue, view.commandBuffer, resolution.x, resolution.y, colour, gbuffer0});
        if (profiler) profiler->end_gpu_stage(view.commandBuffer, kGpuDenoise);
    }
    if (profiler) profiler->end_cpu_stage(kCpuDenoise);
    return ok;
}

bool RenderPipeline::render_overlays(const RenderViewDesc& view, uint2 resolution, RenderTexture* colour,
                                     RenderTexture* depth, RenderTexture* coverage, RenderTexture* background,
                                     const SkyBindings* sky) {
    TransientPool& pool = *view.transientPool;
    CommandBuffer* cmd = view.commandBuffer;
    RenderingProfiler* profiler = view.profiler;
    ScopedTransient lightField = acquire_scoped_render_texture(pool, kTex2D, uint8_t(ESampleCount::One), kUav,
                                                               uint32_t(ETextureFormat::RGBA16_Float), 1);
    if (!lightField.valid()) return false;
    bool drawn = false;
    ESplatStep splats = ESplatStep::NoSplats;
    ELightFieldStep field = ELightFieldStep::NoField;
    if (has_overlays(*view.gpuScene)) {
        const float4 clear(0.0f, 0.0f, 0.0f, 0.0f);
        backend::cmdb_clear_render_texture(cmd, lightField.render_texture(), &clear);
        const OverlayArgs overlay{view.gpuScene, view.globals, &pool,  resolution.x, resolution.y,
                                  cmd,           lightField.render_texture(), depth};
        // Splats win: the light field is traced only when the scene has none.
        if (profiler) profiler->begin_gpu_stage(cmd, kGpuGaussianSplatting);
        splats = mSplatting.execute(overlay);
        if (profiler) profiler->end_gpu_stage(cmd, kGpuGaussianSplatting);
        if (profiler) profiler->begin_gpu_stage(cmd, kGpuVoxelLightField);
        if (splats == ESplatStep::NoSplats) field = mLightFieldTrace.execute(overlay);
        drawn = splats == ESplatStep::Drawn || field == ELightFieldStep::Drawn;
        if (profiler) profiler->end_gpu_stage(cmd, kGpuVoxelLightField);
    }
    // Splats or a light field that could not be drawn fail the view (the pass
    // said why): a frame without them would pass for the scene.
    if (splats == ESplatStep::Failed || field == ELightFieldStep::Failed) return false;
    return mComposite.execute({resolution.x, resolution.y, uint8_t(drawn ? 1 : 0), cmd, colour,
                               lightField.render_texture(), coverage, background, sky});
}

}  // namespace qel
