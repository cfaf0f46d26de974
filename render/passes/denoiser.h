#pragma once
// Denoiser: takes the Monte-Carlo noise out of a path tracer's radiance with
// OpenImageDenoise's "RT" filter. Program 83 packs the colour and the albedo
// and normal of G-buffer 0 into one buffer shared with the library as four
// images of three halves per pixel ("color", "albedo", "normal", "output");
// the filter writes "output"; program 84 writes it back into the colour.
// How the library reaches the buffer's memory: denoiser_memory.h. Without
// the library, or without a road for the device and its memory, the
// denoiser stays disabled and every call does nothing.
//
// Per view: to_buffer; close, submit and wait; execute; reset the command
// buffer; to_texture (or denoise(), which does exactly that).
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "render/passes/denoiser_memory.h"
#include "render/passes/oidn_library.h"

namespace qel {

struct DenoiseArgs {
    CommandQueue* queue = nullptr;
    CommandBuffer* cmd = nullptr;
    uint32_t width = 0;  // the camera's resolution
    uint32_t height = 0;
    RenderTexture* color = nullptr;     // RG11B10_Float UAV, read and overwritten
    RenderTexture* gbuffer0 = nullptr;  // single-sampled RG32_UInt G-buffer 0
};

struct DenoiserDesc {
    uint32_t width = 0;  // the render size, neither side 0: views never exceed it
    uint32_t height = 0;
    const char* libraryPath = nullptr;  // see oidn_library.h; null for the default search
    const DenoiserHostAccess* hostAccess = nullptr;  // null: the device layer's own
};

class Denoiser {
public:
    static constexpr uint32_t kToBufferProgram = 83;
    static constexpr uint32_t kToTextureProgram = 84;
    static constexpr uint32_t kBytesPerPixel = 24;  // four images of three halves

    explicit Denoiser(Allocator* allocator) : mAllocator(allocator) {}
    ~Denoiser();
    Denoiser(const Denoiser&) = delete;
    Denoiser& operator=(const Denoiser&) = delete;

    // False, with a warning, when denoising is disabled; with an error (and
    // device_refused) when the device could not make or map its buffers.
    bool init(VulkanDevice* device, const DenoiserDesc& desc);
    bool is_enabled() const { return mDevice != nullptr && mOidnDevice != nullptr; }
    bool device_refused() const { return mDeviceRefused; }
    // Each false when disabled or given no targets (or a view past the render
    // size); execute also (logged) when memory that is not coherent could not
    // be invalidated before the filter or flushed after it.
    bool to_buffer(const DenoiseArgs& args);
    bool execute(const DenoiseArgs& args);
    bool to_texture(const DenoiseArgs& args);
    // The whole order for one view on its open command buffer, which it leaves
    // open and recording again.
    bool denoise(const DenoiseArgs& args);
    void reload();
    void release();

    // The size the filter's images were last set for; 0 x 0 before the first execute.
    uint32_t image_width() const { return mImageWidth; }
    uint32_t image_height() const { return mImageHeight; }
    GraphicsBuffer* data_buffer() const { return mData; }

private:
    bool fits(const DenoiseArgs& args) const;
    void release_oidn();

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    GraphicsBuffer* mData = nullptr;
    ConstantBuffer* mConstants = nullptr;
    bool mDeviceRefused = false;
    bool mReportedNotRun = false;  // said once while the work before the filter keeps failing
    ComputeShader* mToBuffer = nullptr;
    ComputeShader* mToTexture = nullptr;
    oidn::Api mApi;
    oidn::Device mOidnDevice = nullptr;
    oidn::Filter mFilter = nullptr;
    oidn::Buffer mShared = nullptr;
    DenoiserHostAccess mHost;
    void* mMapped = nullptr;  // the data buffer's host mapping, for the CPU device
    bool mSyncHost = false;   // that mapping is not coherent
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    uint32_t mImageWidth = 0;
    uint32_t mImageHeight = 0;
};

}  // namespace qel
