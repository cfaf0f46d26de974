#pragma once
// RenderPipeline: records one view. It writes the per-view constants, runs
// the passes of the render mode on targets from the transient pool and leaves
// the result in the renderer's colour target. Forward: batch, forward, sky,
// overlay composite, post-processing; multisampled, the composite works out
// the sky, and without overlays grading does the composite's work when it
// reads the colour texel by texel. FastPathTracer: batch, visibility, sky,
// indirect lighting, the denoiser when the camera asks for it, direct
// lighting, overlays, post-processing. RefPathTracer: reference path tracing,
// sky behind it, the denoiser when the camera asks for it, overlays,
// post-processing. Debug: the debug view straight into the output. Both path
// tracers render in Forward on a scene without instances; any other mode is
// refused.
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "render/passes/batch_pass.h"
#include "render/passes/debug_pass.h"
#include "render/passes/denoiser.h"
#include "render/passes/forward_pass.h"
#include "render/passes/gaussian_splatting_pass.h"
#include "render/global_constants.h"
#include "render/passes/depth_resolve_pass.h"
#include "render/passes/fast_path_tracer_pass.h"
#include "render/passes/light_field_composite_pass.h"
#include "render/passes/post_process_pass.h"
#include "render/passes/reference_pt_pass.h"
#include "render/passes/sky_pass.h"
#include "render/passes/vg_pass.h"
#include "render/passes/voxel_light_field_trace_pass.h"

namespace qel {

class GlobalResources;
class RenderingScene;
class TransientPool;
class RenderingProfiler;

enum class ERenderMode : uint32_t {
    Forward = 0,
    FastPathTracer = 1,
    RefPathTracer = 2,
    Debug = 3,
    Count = 4,
};

// The camera index of a view of the main camera.
inline constexpr uint32_t kMainCameraView = 0xFFFFFFFFu;

struct RenderViewDesc {
    CommandQueue* commandQueue = nullptr;
    CommandBuffer* commandBuffer = nullptr;  // reset and recorded by render_view, appended to by record_view
    ERenderMode renderMode = ERenderMode::Forward;
    uint32_t debugView = 0;
    uint32_t rendererParameter = 0;
    uint32_t envMapIndex = 0xFFFFFFFFu;
    RenderingScene* gpuScene = nullptr;
    GlobalResources* globals = nullptr;
    uint32_t cameraIndex = 0xFFFFFFFFu;  // 0xFFFFFFFF: the main camera
    TransientPool* transientPool = nullptr;
    RenderingProfiler* profiler = nullptr;
};

struct RenderPipelineDesc {
    VulkanDevice* device = nullptr;
    GlobalResources* globals = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t colorFormat = 0;  // ETextureFormat of the output
};

// The per-view constants of a view (the record "_GlobalCB" holds).
GlobalConstants make_global_constants(const RenderViewDesc& view, uint32_t sceneCameraCount, uint32_t width,
                                      uint32_t height);
// Samples of the camera's anti-aliasing mode: 3, 4 and 5 -> 4 (the only
// multisampling the software device offers), else 1.
uint32_t msaa_samples(uint32_t antiAliasing);
// The samples the device renders for a request: a count it does not offer
// runs at 4 when it offers 4 (the software device offers 1 and 4 only), else at 1.
uint32_t device_msaa_samples(VulkanDevice* device, uint32_t requested);

class RenderPipeline {
public:
    explicit RenderPipeline(Allocator* allocator)
        : mAllocator(allocator), mBatch(allocator), mForward(allocator), mVisibility(allocator),
          mFastPathTracer(allocator), mReferencePT(allocator), mDebug(allocator), mPostProcess(allocator),
          mComposite(allocator), mSplatting(allocator), mLightFieldTrace(allocator), mDenoiser(allocator) {}
    RenderPipeline(const RenderPipeline&) = delete;
    RenderPipeline& operator=(const RenderPipeline&) = delete;

    bool init(const RenderPipelineDesc& desc, const char* resourcesPath);
    void upload(CommandQueue* queue, CommandBuffer* cmd);
    void shutdown();
    // Keeps the new size; the denoiser is made again for it.
    void resize(uint32_t width, uint32_t height);
    void reload_pipelines();
    // False, with nothing recorded, for a camera the scene does not have
    // (reported) and for a camera larger than the pipeline;
    // false after recording only the constants for a mode that has no passes
    // here. Otherwise records, submits, waits and returns true.
    bool render_view(const RenderViewDesc& view, RenderTexture* output);
    // The same view recorded into the open command buffer, after whatever it
    // holds, for the caller to submit (the denoiser alone submits on its own).
    bool record_view(const RenderViewDesc& view, RenderTexture* output);

    Allocator* allocator() const { return mAllocator; }
    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    const Denoiser& denoiser() const { return mDenoiser; }
    GaussianSplattingPass& splatting() { return mSplatting; }
    DebugPass& debug() { return mDebug; }
    VoxelLightFieldTracePass& light_field_trace() { return mLightFieldTrace; }

    // Denoises a path tracer's radiance in place, when the denoiser is enabled
    // (else it does nothing and returns true): packs it with G-buffer 0,
    // submits and waits for the view's work so far, filters, and leaves the
    // command buffer reset and recording the write-back. Both path-tracing
    // modes call it the same way; false when a step failed or when the device
    // could not make the denoiser's buffers at the last resize.
    bool denoise(const RenderViewDesc& view, uint2 resolution, RenderTexture* colour, RenderTexture* gbuffer0);

    // The step of a view that failed, the cause its failure is reported by.
    enum class EViewStep : uint8_t {
        None,
        Targets,  // the transient pool gave no target
        Batch,
        Geometry,  // the forward, visibility or debug pass
        Sky,
        Lighting,  // the path tracers' lighting
        Denoise,
        Overlays,
        PostProcess,
    };

private:
    // True for a view without a failed step. A failed one is reported once
    // per mode and cause, and again after a view of that mode succeeded: a
    // cause that lasts fails every frame.
    bool view_outcome(ERenderMode mode, EViewStep failed);
    bool view_fits(const RenderViewDesc& view) const;
    bool render_forward(const RenderViewDesc& view, const GpuCamera& camera, RenderTexture* output, uint2 resolution,
                        uint32_t samples);
    bool render_fast_path_tracer(const RenderViewDesc& view, const GpuCamera& camera, RenderTexture* output,
                                 uint2 resolution, uint32_t samples);
    bool render_reference_path_tracer(const RenderViewDesc& view, const GpuCamera& camera, RenderTexture* output,
                                      uint2 resolution);
    bool render_debug(const RenderViewDesc& view, RenderTexture* output, uint2 resolution);
    // The overlay step, at every sample count: the splats, or when there are
    // none the voxel light field, drawn against the single-sampled depth and
    // laid over the colour; with coverage and a background, or the sky's
    // bindings to work it out from, it also puts the sky behind the
    // multisampled geometry. The depth is read only when the scene has splats
    // or a light field. False when the scene's splats could not be drawn.
    bool render_overlays(const RenderViewDesc& view, uint2 resolution, RenderTexture* colour, RenderTexture* depth,
                         RenderTexture* coverage, RenderTexture* background, const SkyBindings* sky = nullptr);
    // Records the batches and draw commands of the Forward views when the
    // scene's draw inputs changed since they were last made; false when the
    // buffers could not be made or a pass failed.
    bool update_forward_draws(const RenderViewDesc& view);
    void release_forward_draws();

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    uint32_t mColorFormat = 0;
    BatchPass mBatch;
    SkyPass mSky;
    ForwardPass mForward;
    VGPass mVisibility;
    FastPathTracerPass mFastPathTracer;
    ReferencePTPass mReferencePT;
    DebugPass mDebug;
    PostProcessPass mPostProcess;
    LightFieldCompositePass mComposite;
    GaussianSplattingPass mSplatting;
    VoxelLightFieldTracePass mLightFieldTrace;
    DepthResolvePass mDepthResolve;
    Denoiser mDenoiser;
    uint32_t mReportedFailures[3] = {};  // per lit mode: bits of the causes logged
    bool mReportedRefusal = false;        // refused work logged, until a view renders whole
    bool mReportedDebugFailure = false;   // the Debug view's failure logged, until one renders

    // The Forward views' batches and draw commands. No camera changes them, so
    // the views of a step, and of later steps while the scene's draw inputs
    // stay, share one making of them.
    struct ForwardDraws {
        GraphicsBuffer* arguments = nullptr;    // the batch arguments, 64 bytes
        GraphicsBuffer* indirection = nullptr;  // the batch indirection
        GraphicsBuffer* commands = nullptr;     // program 97's draw commands
        uint32_t capacity = 0;                  // meshlet instances the buffers hold
        const RenderingScene* scene = nullptr;  // what they were made for
        uint32_t inputs = 0;
        uint32_t instances = 0;
    } mForwardDraws;
};

}  // namespace qel
