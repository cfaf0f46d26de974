// GPUVideoEncoder on the software device with the validation layer on and our
// host-memory CUDA driver: frames from CUDA memory come out as H.264 that
// ffmpeg decodes, and a start-up that fails gives back everything it made.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "core/track_allocator.h"
#include "gpu/cuda/cuda_interop.h"
#include "gpu/graphics_api.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu_test_fixture.h"
#include "python/video_encoder/gpu_video_encoder.h"
#include "support/temp_dir.h"

namespace qel::test {
namespace {

// Reads the live allocation count from the system allocator, which must be a TrackAllocator for
// this cast to hold; the tests compare it before and after the encoder's life.
uint64_t live_allocations() {
    return static_cast<TrackAllocator*>(memory_globals::system_allocator())->live_allocations();
}

// An RGB8 frame with smooth colours and a square that moves.
std::vector<uint8_t> rgb_frame(uint32_t w, uint32_t h, uint32_t index) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    const uint32_t square = h / 4;
    // The square's left edge moves 9 pixels a frame and wraps within w - square, so w must exceed
    // h / 4; at 640 x 360 the square is 90 pixels wide and frame 7 puts it at x = 63.
    const uint32_t sx = (index * 9) % (w - square);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            const bool inside = x >= sx && x < sx + square && y >= h / 3 && y < h / 3 + square;
            p[0] = inside ? 230 : uint8_t(30 + (x * 180) / w);
            p[1] = inside ? 200 : uint8_t(60 + (y * 150) / h);
            // The blue term also depends on the frame index, so every pixel changes from one frame
            // to the next.
            p[2] = inside ? 40 : uint8_t(120 + ((x + y + index) % 64));
        }
    }
    return rgb;
}

// Collects the command's standard output until end of file; it returns an empty string if popen
// fails, and neither the exit status nor standard error is looked at.
std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
    return out;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // Identical inputs would give a log of infinity, so they return 99 instead; a mean squared
    // error of 1 gives 10 * log10(65025), about 48.1 dB, and the 35 dB threshold used below allows
    // a mean squared error of about 20.6.
    return sum == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

class GPUVideoEncoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // RTLD_GLOBAL makes the library's symbols available when libraries loaded afterwards
        // resolve their own symbols.
        ASSERT_NE(dlopen(QEL_HOST_CUDA_LIBRARY, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
        // The last argument 0 keeps a value the environment already sets.
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 0);
        // The encoder sets the table up itself: the flag is set on the backend directly.
        vk_backend::enable_debug_layer();
    }

    void SetUp() override {
        mEngine = std::make_unique<LoggedEngineScope>();
        ASSERT_TRUE(backend::init_cuda());
        mCuda = backend::retain_cuda_device(0u);
        ASSERT_NE(mCuda, nullptr);
    }
    void TearDown() override {
        // The frame is freed before the device is released, because the deallocation call takes
        // that device.
        if (mFrame) backend::cu_mem_deallocate(mCuda, mFrame);
        backend::release_cuda_device(mCuda);
        // This is checked before mEngine is reset, since the logger belongs to the engine scope.
        EXPECT_EQ(log().validationMessages, 0u) << "validation layer reported problems";
        mEngine.reset();
    }

    CaptureLogger& log() { return mEngine->logger; }

    VideoEncoderStartupParams params(uint32_t w, uint32_t h) {
        VideoEncoderStartupParams p;
        p.cudaDevice = reinterpret_cast<uint64_t>(mCuda);
        p.frameWidth = w;
        p.frameHeight = h;
        return p;
    }

    // A CUDA allocation holding the frame.
    uint64_t upload_frame(const std::vector<uint8_t>& rgb) {
        // The allocation is made once per test with the first frame's size and reused, so later
        // uploads in a test must be no larger.
        if (!mFrame) mFrame = backend::cu_mem_allocate(mCuda, uint32_t(rgb.size()));
        EXPECT_TRUE(backend::cuda_mem_upload(mFrame, rgb.data(), uint32_t(rgb.size())));
        return mFrame;
    }

    std::unique_ptr<LoggedEngineScope> mEngine;
    CudaDevice* mCuda = nullptr;
    uint64_t mFrame = 0;
    TempDir mDir{"qel_encoder"};
};

TEST_F(GPUVideoEncoderTest, FramesFromCudaMemoryDecodeCloseToTheirInput) {
    const uint32_t w = 640, h = 360, count = 8;
    GPUVideoEncoder encoder;
    ASSERT_TRUE(encoder.startup(params(w, h), QEL_ASSETS_DIR));
    // 360 rows round up to 368, which is 23 rows of 16-pixel macroblocks, beside 640 / 16 = 40
    // columns.
    ASSERT_EQ(encoder.max_buffer_size(), 40u * 23u * 1152u + 1024u + 4096u);  // 40 x 23 macroblocks
    std::vector<uint8_t> output(encoder.max_buffer_size());
    std::vector<std::vector<uint8_t>> inputs;
    const std::string path = mDir.file("frames.h264");
    {
        std::ofstream file(path, std::ios::binary);
        for (uint32_t i = 0; i < count; ++i) {
            inputs.push_back(rgb_frame(w, h, i));
            // This is read before encoding, because encoding the frame moves the encoder on to the
            // next one.
            const bool idr = encoder.next_frame_is_idr();
            const uint32_t n = encoder.encode_frame_srgb_to_cpu(upload_frame(inputs.back()),
                                                                reinterpret_cast<uint64_t>(output.data()));
            ASSERT_GT(n, 0u) << i;
            ASSERT_LE(n, encoder.max_buffer_size());
            // Only an IDR frame begins with the SPS.
            const bool sps = output[0] == 0 && output[1] == 0 && output[2] == 0 && output[3] == 1 && (output[4] & 0x1F) == 7;
            EXPECT_EQ(sps, idr) << i;
            file.write(reinterpret_cast<const char*>(output.data()), n);
        }
    }
    EXPECT_TRUE(encoder.shutdown());
    // ffmpeg decodes the raw H.264 file and writes packed rgb24 frames to standard output; the
    // path is single-quoted for the shell.
    const std::string rgb = run_command("ffmpeg -v error -f h264 -i '" + path + "' -f rawvideo -pix_fmt rgb24 -");
    // 8 frames of 640 x 360 x 3 make 5,529,600 bytes, so any missing or resized frame fails here.
    ASSERT_EQ(rgb.size(), size_t(count) * w * h * 3);
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_GT(psnr(reinterpret_cast<const uint8_t*>(rgb.data()) + size_t(i) * w * h * 3, inputs[i].data(),
                       size_t(w) * h * 3),
                  35.0)
            << "frame " << i;
}

TEST_F(GPUVideoEncoderTest, AFailedStartupGivesBackWhatItMadeAndCanBeRetried) {
    const uint64_t before = live_allocations();
    GPUVideoEncoder encoder;
    // The directory exists but holds no shader library: the device is up by then.
    ASSERT_TRUE(mDir.made());
    // The startup fails after the device exists, which tests that the cleanup also covers the
    // device.
    EXPECT_FALSE(encoder.startup(params(320, 240), mDir.path.c_str()));
    EXPECT_TRUE(log().contains("startup: Failed to load the shader library."));
    // A backend of None shows the failed startup took the graphics device down again.
    EXPECT_EQ(GraphicsAPI::get().backend, EGraphicsBackend::None);
    EXPECT_EQ(live_allocations(), before);

    log().clear();
    // Calls on an encoder that is not started only log and return false or 0.
    EXPECT_FALSE(encoder.next_frame_is_idr());
    EXPECT_TRUE(log().contains("next_frame_is_idr: Video Encoder not started."));
    std::vector<uint8_t> output(16, 0xAB);
    EXPECT_EQ(encoder.encode_frame_srgb_to_cpu(1, reinterpret_cast<uint64_t>(output.data())), 0u);
    // The 0xAB pattern shows nothing was written to the output.
    EXPECT_EQ(output, std::vector<uint8_t>(16, 0xAB));

    // The same encoder object starts again after the failure.
    ASSERT_TRUE(encoder.startup(params(320, 240), QEL_ASSETS_DIR));
    EXPECT_TRUE(encoder.next_frame_is_idr());
    std::vector<uint8_t> frame(encoder.max_buffer_size());
    EXPECT_GT(encoder.encode_frame_srgb_to_cpu(upload_frame(rgb_frame(320, 240, 0)),
                                               reinterpret_cast<uint64_t>(frame.data())),
              0u);
    EXPECT_TRUE(encoder.shutdown());
    EXPECT_EQ(live_allocations(), before);
}

TEST_F(GPUVideoEncoderTest, StartupRefusesWhatCannotBeEncodedBeforeMakingAnything) {
    struct Case {
        uint32_t width, height, gop;
        const char* message;
    } cases[] = {
        {321, 240, 60, "startup: The frame size 321x240 cannot be encoded"},
        {320, 239, 60, "startup: The frame size 320x239 cannot be encoded"},
        {0, 240, 60, "startup: The frame size 0x240 cannot be encoded"},
        {40000, 40000, 60, "startup: The frame size 40000x40000 cannot be encoded"},
        {320, 240, 0, "startup: gopSize, frameRate and bitrate must be at least 1."},
    };
    for (const Case& c : cases) {
        log().clear();
        // A fresh encoder for each case keeps the state of one case from reaching the next.
        GPUVideoEncoder encoder;
        VideoEncoderStartupParams p = params(c.width, c.height);
        p.gopSize = c.gop;
        EXPECT_FALSE(encoder.startup(p, QEL_ASSETS_DIR));
        EXPECT_TRUE(log().contains(c.message)) << c.message;
        // The backend stays None, showing the checks run before any device is made.
        EXPECT_EQ(GraphicsAPI::get().backend, EGraphicsBackend::None);
    }
}

TEST_F(GPUVideoEncoderTest, AFrameThatCannotBeCopiedFromCudaIsNotEncoded) {
    GPUVideoEncoder encoder;
    ASSERT_TRUE(encoder.startup(params(320, 240), QEL_ASSETS_DIR));
    std::vector<uint8_t> output(encoder.max_buffer_size(), 0xCD);
    // Host memory the driver never gave out is no CUDA frame.
    std::vector<uint8_t> notCuda(320 * 240 * 3);
    EXPECT_EQ(encoder.encode_frame_srgb_to_cpu(reinterpret_cast<uint64_t>(notCuda.data()),
                                               reinterpret_cast<uint64_t>(output.data())),
              0u);
    EXPECT_TRUE(log().contains("encode_frame_srgb_to_cpu: Failed to copy the frame from CUDA memory"));
    // The 0xCD pattern left in the first byte shows no output was written.
    EXPECT_EQ(output[0], 0xCD);
    // Nothing was encoded: the next frame is still the first IDR frame.
    EXPECT_TRUE(encoder.next_frame_is_idr());
    EXPECT_TRUE(encoder.shutdown());
}

}  // namespace
}  // namespace qel::test
