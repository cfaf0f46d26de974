#pragma once
// VideoProcessorServer: the GPU half of the video encoder. For one frame size
// it converts packed sRGB frames to NV12 with a compute program, copies the
// planes into the encode input image, encodes one H.264 frame through the
// device layer's session and copies the bytes into a buffer the caller names.
// Every step is submitted and waited for before the call returns.
#include <cstdint>

#include "core/vector.h"
#include "gpu/gpu_types.h"

namespace qel {

class Allocator;

struct VideoProcessorDesc {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitrate = 0;
    uint32_t frameRate = 0;
    uint32_t gopSize = 0;
};

class VideoProcessorServer {
public:
    // Room for the sequence and picture parameter sets before an IDR frame.
    static constexpr uint32_t kParameterSetBytes = 4096;
    // Whether a frame of this size can be encoded with 32-bit buffer sizes.
    static bool frame_size_fits(uint32_t width, uint32_t height);

    explicit VideoProcessorServer(Allocator* allocator) : mAllocator(allocator) {}
    ~VideoProcessorServer() {}
    VideoProcessorServer(const VideoProcessorServer&) = delete;
    VideoProcessorServer& operator=(const VideoProcessorServer&) = delete;

    // False, with the object left as constructed, when the device cannot
    // encode or anything it needs could not be made.
    bool startup(VulkanDevice* device, const VideoProcessorDesc& desc);
    void shutdown();

    uint32_t convert_buffer_and_encode(GraphicsBuffer* input, GraphicsBuffer* destination, uint32_t* frame_size);
    uint32_t convert_texture_and_encode(Texture* input, GraphicsBuffer* destination, uint32_t* frame_size);
    uint32_t encode(GraphicsBuffer* destination, uint32_t* frame_size);
    // The session's parameter sets into `out` (empty when it has none); false,
    // logged, when `out` could not hold them.
    [[nodiscard]] bool read_parameter_sets(Vector<uint8_t>& out);

    void force_idr();
    bool next_frame_is_idr();
    void set_bitrate(uint32_t bitrate);
    void set_frame_rate(uint32_t frame_rate);
    // The bitstream buffer: the largest frame the encoder can make at this size.
    uint32_t bitstream_size() const;
    // Bytes an encoded frame can take with the parameter sets before it.
    uint32_t max_frame_bytes() const { return bitstream_size() + kParameterSetBytes; }
    uint32_t nv12_size() const { return mWidth * mHeight + (mWidth * mHeight) / 2; }

    void release_session();
    void recreate_session(uint32_t bitrate, uint32_t frame_rate);
    bool reload_pipelines();
    void release_pipelines();

    Allocator* allocator() const { return mAllocator; }
    CommandQueue* compute_queue() const { return mComputeQueue; }
    CommandBuffer* compute_command_buffer() const { return mComputeCmd; }

private:
    bool make_session(uint32_t bitrate, uint32_t frame_rate);
    uint32_t convert_and_encode(ComputeShader* pipeline, const char* input_name, GraphicsBuffer* buffer,
                                Texture* texture, GraphicsBuffer* destination, uint32_t* frame_size);

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    uint32_t mWidth = 0xFFFFFFFFu;
    uint32_t mHeight = 0xFFFFFFFFu;
    uint32_t mGopSize = 0xFFFFFFFFu;
    CommandQueue* mComputeQueue = nullptr;
    CommandBuffer* mComputeCmd = nullptr;
    CommandQueue* mEncodeQueue = nullptr;
    CommandBuffer* mEncodeCmd = nullptr;
    ComputeShader* mNv12FromTexture = nullptr;
    ComputeShader* mNv12FromBuffer = nullptr;
    VideoEncoder* mSession = nullptr;
    GraphicsBuffer* mNv12Buffer = nullptr;
    Texture* mEncodeInput = nullptr;
    GraphicsBuffer* mBitstream = nullptr;
};

}  // namespace qel
