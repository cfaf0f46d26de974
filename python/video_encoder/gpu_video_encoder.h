#pragma once
// GPUVideoEncoder: the engine object behind the Python class of the same
// name. Start-up brings up the Vulkan device, the shader library and the
// video processor and shares the frame input buffer with CUDA; each encode
// copies one sRGB frame from CUDA memory, converts and encodes it, and writes
// the H.264 bytes (parameter sets first on an IDR frame) to host memory.
#include <cstdint>

#include "gpu/gpu_types.h"

namespace qel {

class GlobalResources;

class VideoProcessorServer;
struct CudaDevice;
struct CudaExternalMemory;

// The start-up record. From Python the first field carries the CUDA ordinal;
// in the copy the module hands to the encoder it carries the retained device.
struct VideoEncoderStartupParams {
    uint64_t cudaDevice = 0;
    uint32_t deviceSelectionMode = 0;  // EDeviceSelection
    uint32_t deviceSelectionValue = 0;
    uint32_t frameWidth = 1920;
    uint32_t frameHeight = 1080;
    uint32_t bitrate = 40000000;
    uint32_t frameRate = 60;
    uint32_t gopSize = 60;
};

class GPUVideoEncoder {
public:
    GPUVideoEncoder() = default;
    GPUVideoEncoder(const GPUVideoEncoder&) = delete;
    GPUVideoEncoder& operator=(const GPUVideoEncoder&) = delete;

    // On failure everything made so far is taken down again and the encoder
    // stays not started, so start-up can be tried again.
    bool startup(const VideoEncoderStartupParams& params, const char* resources_path);
    bool shutdown();
    uint32_t encode_frame_srgb_to_cpu(uint64_t input_cuda_ptr, uint64_t output_cpu_ptr);
    uint32_t max_buffer_size();
    void set_encoding_parameters(uint32_t bitrate, uint32_t frame_rate);
    void force_next_frame_as_idr();
    bool next_frame_is_idr();
    bool is_started() const { return mStarted; }

private:
    void teardown();

    bool mStarted = false;
    uint32_t mWidth = 0xFFFFFFFFu;
    uint32_t mHeight = 0xFFFFFFFFu;
    VulkanDevice* mDevice = nullptr;
    GraphicsBuffer* mInputBuffer = nullptr;
    CudaExternalMemory* mInputImport = nullptr;
    GraphicsBuffer* mBitstreamCopy = nullptr;
    GraphicsBuffer* mReadback = nullptr;
    VideoProcessorServer* mProcessor = nullptr;
    GlobalResources* mGlobalResources = nullptr;
    bool mAssetSystemStarted = false;
    // What start-up set up, so that a failure undoes exactly that.
    bool mBackendSet = false;
    bool mShaderLibraryMade = false;
};

}  // namespace qel
