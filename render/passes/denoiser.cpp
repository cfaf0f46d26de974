/*
 * Implements the denoiser's per-view sequence around one device buffer shared with
 * OpenImageDenoise. init builds everything in a fixed order: the data buffer, the memory route,
 * the library device, programs 83 and 84, the library's view of the buffer, the constants and the
 * filter. Any failure along the way calls release() on everything built so far. to_buffer records
 * program 83 into the buffer, execute runs the filter on the host between submissions, and
 * to_texture records program 84 reading the same buffer and the constants to_buffer wrote. denoise
 * chains these around one blocking submit.
 */
#include "render/passes/denoiser.h"

#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/graphics_buffer_types.h"
#include "gpu/shader_library.h"
#include "processing/pipeline_release.h"
#include "render/passes/denoiser_memory.h"
#include "render/passes/pass_resources.h"

namespace qel {

namespace {

constexpr const char* kTag = "Denoiser";
constexpr const char* kNoDevice =
    "Failed to create OIDN device. Denoising will be disabled. Is OIDN installed with the correct support?";

// Rounds each side up to whole 8-pixel groups: 1920 gives 240 groups and 1921 gives 241.
uint32_t groups(uint32_t pixels) { return (pixels + 7u) / 8u; }

}  // namespace

Denoiser::~Denoiser() {
    // The library's objects are released while its entry points are still loaded; unloading the
    // library comes last.
    release_oidn();
    oidn::unload(mApi);
}

bool Denoiser::init(VulkanDevice* device, const DenoiserDesc& desc) {
    // Cleared first so that device_refused only reports a refusal made during this call.
    mDeviceRefused = false;
    if (!device || !backend::has_device_features(device, EDeviceFeature::ExternalMemory)) {
        QEL_LOG_WARNING(kTag, "Device does not support ExternalMemory feature. Denoising will be disabled.");
        return false;
    }
    // A null device, or one without external memory, returns above before this point and leaves
    // any earlier setup in place. From here on, every failure path calls release() again so that
    // nothing half-built survives.
    release();  // a device held from before is replaced
    // No pixels, no buffer to share: refused before anything is made.
    if (desc.width == 0 || desc.height == 0) {
        QEL_LOG_WARNING(kTag, "The render size %u x %u has no pixels. Denoising will be disabled.", desc.width,
                        desc.height);
        return false;
    }
    mDevice = device;
    mWidth = desc.width;
    mHeight = desc.height;
    // Sized for the full render size, computed in 64 bits: 1920 x 1080 gives 1920 * 1080 * 24 =
    // 49,766,400 bytes.
    const uint64_t bytes = uint64_t(mWidth) * mHeight * kBytesPerPixel;
    mData = backend::create_graphics_buffer(device, bytes, 6, EGraphicsBufferType::GPU, EGraphicsBufferFlags::External,
                                            "Denoiser Data");
    if (!mData) {
        // Not a device without denoising: frames asking for it would come back noisy.
        QEL_LOG_ERROR(kTag, "The device could not make the denoiser's buffer.");
        release();
        mDeviceRefused = true;
        return false;
    }
    // The host access is copied into the member, so the caller's DenoiserHostAccess need not
    // outlive init.
    mHost = desc.hostAccess ? *desc.hostAccess : DenoiserHostAccess{};
    // The route to the buffer's memory depends on the memory it got.
    const DenoiserRoute route =
        mData ? choose_denoiser_route(backend::get_gpu_device_type(device), backend::get_gpu_vendor(device),
                                      mHost.properties(mData))
              : DenoiserRoute{};
    if (route.route == EDenoiserRoute::Off && route.why[0]) {
        QEL_LOG_WARNING(kTag, "No route from OpenImageDenoise to the denoiser's buffer: %s. Denoising will be disabled.",
                        route.why);
        release();
        return false;
    }
    // The library is loaded by the first init that reaches this line. It stays loaded across
    // release() and later inits; only the destructor unloads it.
    if (route.route != EDenoiserRoute::Off && (mApi.loaded() || oidn::load(mApi, desc.libraryPath)))
        mOidnDevice = mApi.newDevice(route.oidnDevice);
    if (!mOidnDevice) {
        QEL_LOG_WARNING(kTag, "%s", kNoDevice);
        release();
        return false;
    }
    // Used by execute: true only on the mapping route, and only when the memory is not
    // host-coherent.
    mSyncHost = route.syncHost;

    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    if (!library) QEL_ASSERT_MSG("Singleton not initialized.");
    // reload needs mDevice, which is set above. Its two programs are checked together with the
    // shared buffer below, so a missing program 83 or 84 disables the denoiser here instead of
    // failing at the first frame.
    reload();
    mApi.commitDevice(mOidnDevice);
    const char* message = nullptr;
    // The outcome of commitDevice is read back through the library's error query.
    if (mApi.getDeviceError(mOidnDevice, &message) != oidn::kErrorNone) {
        QEL_LOG_WARNING(kTag, "%s (%s)", kNoDevice, message ? message : "");
        release();
        return false;
    }
    if (route.route == EDenoiserRoute::HostMapping) {
        // The mapping is held until release(), which unmaps it before destroying the buffer; the
        // library's CPU device filters straight through it.
        mMapped = mHost.map(mData);
        if (!mMapped) {
            // As a buffer the device could not make: frames asking for denoising would come back noisy.
            QEL_LOG_ERROR(kTag, "The device could not map the denoiser's buffer.");
            release();
            mDeviceRefused = true;
            return false;
        }
        mShared = mApi.newSharedBuffer(mOidnDevice, mMapped, size_t(bytes));
    } else {
        mShared = share_buffer_by_fd(mApi, mOidnDevice, mData);
    }
    if (!mShared || !mToBuffer || !mToTexture) {
        QEL_LOG_WARNING(kTag, "Failed to create OIDN external memory buffer. Denoising will be disabled.");
        release();
        return false;
    }
    // 16 bytes: exactly the two sizes and two reciprocals that to_buffer writes.
    mConstants = backend::create_constant_buffer(device, 16, EConstantBufferType::Staged);
    if (!mConstants) {
        QEL_LOG_ERROR(kTag, "The device could not make the denoiser's constants.");
        release();
        mDeviceRefused = true;
        return false;
    }
    // The filter's images are attached lazily by execute, once the view's size is known.
    mFilter = mApi.newFilter(mOidnDevice, "RT");
    return true;
}

void Denoiser::reload() {
    if (!mDevice) return;
    release_compute_shader(&mToBuffer);
    release_compute_shader(&mToTexture);
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    if (!library) return;
    if (const ShaderCode* code = library->get_shader(kToBufferProgram))
        mToBuffer = backend::create_compute_shader(mDevice, code);
    if (const ShaderCode* code = library->get_shader(kToTextureProgram))
        mToTexture = backend::create_compute_shader(mDevice, code);
}

void Denoiser::release_oidn() {
    if (mFilter) mApi.releaseFilter(mFilter);
    if (mShared) mApi.releaseBuffer(mShared);
    if (mOidnDevice) mApi.releaseDevice(mOidnDevice);
    mFilter = nullptr;
    mShared = nullptr;
    mOidnDevice = nullptr;
}

void Denoiser::release() {
    // Zeroing the image size forces the next execute to attach the filter's images again, against
    // the shared buffer of the next init.
    mImageWidth = mImageHeight = 0;
    // The library's objects go before the buffer whose memory they share.
    release_oidn();
    release_compute_shader(&mToBuffer);
    release_compute_shader(&mToTexture);
    if (mConstants) backend::destroy_constant_buffer(mConstants);
    mConstants = nullptr;
    if (mData) {
        // The mapping is undone before the buffer it belongs to is destroyed.
        if (mMapped) mHost.unmap(mData);
        backend::destroy_graphics_buffer(mData);
    }
    mMapped = nullptr;
    mSyncHost = false;
    mData = nullptr;
    mDevice = nullptr;
}

bool Denoiser::fits(const DenoiseArgs& args) const {
    // A view may be smaller than the render size but never larger. Its four images of width *
    // height * 6 bytes then fit inside the width * height * 24 bytes made at init.
    return is_enabled() && mData && mConstants && args.cmd && args.color && args.width > 0 && args.height > 0 &&
           args.width <= mWidth && args.height <= mHeight;
}

bool Denoiser::to_buffer(const DenoiseArgs& args) {
    if (!fits(args) || !args.gbuffer0 || !mToBuffer) return false;
    // This matches the 16-byte constant buffer: for example, 1280 x 720 gives 1280, 720, 1/1280
    // and 1/720.
    const struct {
        uint32_t w, h;
        float invW, invH;
    } constants = {args.width, args.height, 1.0f / float(args.width), 1.0f / float(args.height)};
    // Unwritten, the packing would read another size's constants.
    if (!backend::set_constant_buffer_data(mConstants, &constants, sizeof(constants))) {
        QEL_LOG_ERROR(kTag, "The denoiser's constants could not be written; not denoised.");
        return false;
    }
    // The upload is recorded ahead of the dispatch that reads it.
    backend::cmdb_upload_constant_buffer(args.cmd, mConstants);
    PassResources(EShaderStages::Compute)
        .sampled(args.color)
        .sampled(args.gbuffer0)
        .storage_write(mData)
        .declare(args.cmd);
    backend::cmdb_set_compute_shader_cbuffer(args.cmd, mToBuffer, "_ConvertCB", mConstants);
    backend::cmdb_set_compute_shader_render_texture(args.cmd, mToBuffer, "_InputTexture", args.color);
    backend::cmdb_set_compute_shader_render_texture(args.cmd, mToBuffer, "_GBuffer0Texture", args.gbuffer0);
    backend::cmdb_set_compute_shader_buffer(args.cmd, mToBuffer, "_OutputBuffer", mData);
    backend::cmdb_dispatch(args.cmd, mToBuffer, groups(args.width), groups(args.height), 1, true);
    // The library's CPU device reads the packing through the host mapping once
    // the submission is waited for; the wait alone does not make it visible.
    if (mMapped) PassResources(EShaderStages::Compute).host_read(mData).declare(args.cmd);
    return true;
}

bool Denoiser::execute(const DenoiseArgs& args) {
    if (!fits(args) || !mFilter) return false;
    // The images are attached and the filter recommitted only when the view size changes. Each
    // image is width * height * 6 bytes, so at 1920 x 1080 "color", "albedo", "normal" and
    // "output" start at 0, 12,441,600, 24,883,200 and 37,324,800.
    if (args.width != mImageWidth || args.height != mImageHeight) {
        const size_t image = size_t(args.width) * args.height * 6;
        const char* names[4] = {"color", "albedo", "normal", "output"};
        for (size_t i = 0; i < 4; ++i)
            mApi.setFilterImage(mFilter, names[i], mShared, oidn::kFormatHalf3, args.width, args.height, i * image, 0, 0);
        mApi.setFilterInt(mFilter, "quality", 4);
        mApi.setFilterBool(mFilter, "hdr", true);
        mApi.setFilterBool(mFilter, "srgb", false);
        mApi.commitFilter(mFilter);
        mImageWidth = args.width;
        mImageHeight = args.height;
    }
    // Memory the host does not see coherently: program 83's writes are
    // invalidated in, the filter's output flushed out for program 84. Where
    // either did not happen the filter or program 84 would read stale data.
    if (mSyncHost && !mHost.invalidate(mData)) {
        QEL_LOG_ERROR(kTag, "The device's writes to the denoiser's buffer did not reach the host; not denoised.");
        return false;
    }
    mApi.executeFilter(mFilter);
    if (mSyncHost && !mHost.flush(mData)) {
        QEL_LOG_ERROR(kTag, "The filter's output did not reach the device; not denoised.");
        return false;
    }
    return true;
}

bool Denoiser::to_texture(const DenoiseArgs& args) {
    if (!fits(args) || !mToTexture) return false;
    // Binds mConstants as to_buffer last wrote them, so to_buffer must already have run for this
    // view's size. The colour barrier after the dispatch separates this write from whatever the
    // frame records next.
    PassResources(EShaderStages::Compute).storage_read(mData).storage_write(args.color).declare(args.cmd);
    backend::cmdb_set_compute_shader_cbuffer(args.cmd, mToTexture, "_ConvertCB", mConstants);
    backend::cmdb_set_compute_shader_buffer(args.cmd, mToTexture, "_InputBuffer", mData);
    backend::cmdb_set_compute_shader_render_texture(args.cmd, mToTexture, "_OutputTexture", args.color);
    backend::cmdb_dispatch(args.cmd, mToTexture, groups(args.width), groups(args.height), 1, true);
    backend::cmdb_render_texture_barrier(args.cmd, args.color);
    return true;
}

bool Denoiser::denoise(const DenoiseArgs& args) {
    // The queue is required because this call submits and waits itself.
    if (!fits(args) || !args.queue) return false;
    if (!to_buffer(args)) return false;
    // The filter reads what program 83 wrote: the work must be done first.
    backend::close_command_buffer(args.cmd);
    // If submit fails, the wait is skipped.
    const bool ran = backend::submit_command_buffer(args.queue, args.cmd) && backend::wait_command_queue(args.queue);
    if (!ran) {
        // The rest of the frame must not run without its first half: the
        // buffer stays closed, so what is given to it next is refused and
        // the frame's submission with it.
        if (!mReportedNotRun) QEL_LOG_ERROR(kTag, "The work before the filter did not run on the device; not denoised.");
        mReportedNotRun = true;
        return false;
    }
    // Cleared so that a later run of failures is logged again.
    mReportedNotRun = false;
    const bool filtered = execute(args);
    // Reset even when the filter failed, so the caller always gets the buffer back open and
    // recording; to_texture's commands and the rest of the frame follow on it.
    backend::reset_command_buffer(args.cmd);
    // When the filter fails, program 84 is not recorded and the colour keeps its noisy radiance.
    return filtered && to_texture(args);
}

}  // namespace qel
