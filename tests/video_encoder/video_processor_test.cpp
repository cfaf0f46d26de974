// The video processor on the software device: frames given as an image are
// converted by the texture program and encoded like frames in a buffer, and a
// re-created session starts a new GOP.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "core/singleton.h"
#include "gpu/shader_library.h"
#include "gpu_test_fixture.h"
#include "python/video_encoder/video_processor_server.h"
#include "support/temp_dir.h"

namespace qel::test {
namespace {

// Fixture that brings up a shader library for each test: SetUp creates the ShaderLibrary singleton
// and loads it from the assets directory after the GPU fixture is ready, and TearDown destroys it
// before the GPU fixture goes away, the reverse of set-up.
class VideoProcessorTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        Singleton<ShaderLibrary>::create(memory_globals::system_allocator());
        Singleton<ShaderLibrary>::get()->set_directory(QEL_ASSETS_DIR);
        // A fatal failure here keeps the test body from running, so no test runs without loaded
        // programs.
        ASSERT_TRUE(Singleton<ShaderLibrary>::get()->load());
    }
    void TearDown() override {
        Singleton<ShaderLibrary>::destroy();
        GpuTest::TearDown();
    }
};

// Red ramps across x, green down y, blue follows a (x + y) % 100 pattern, and alpha is 255; a 40 x
// 40 square moves 8 pixels per frame, e.g. index 3 covers x 24..63, y 40..79.
std::vector<uint8_t> rgba_frame(uint32_t w, uint32_t h, uint32_t index) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
            const bool square = x >= index * 8 && x < index * 8 + 40 && y >= 40 && y < 80;
            p[0] = square ? 220 : uint8_t(40 + (x * 160) / w);
            p[1] = square ? 60 : uint8_t(50 + (y * 150) / h);
            p[2] = uint8_t(90 + ((x + y) % 100));
            p[3] = 255;
        }
    }
    return rgba;
}

// Encodes four image frames into one raw H.264 file, decodes it with ffmpeg and requires each
// frame's PSNR against its RGBA input to exceed 35 dB.
TEST_F(VideoProcessorTest, FramesGivenAsImagesDecodeCloseToTheirInput) {
    const uint32_t w = 192, h = 128, count = 4;
    VideoProcessorServer processor(memory_globals::system_allocator());
    ASSERT_TRUE(processor.startup(device(), VideoProcessorDesc{w, h, 4000000, 30, 60}));
    const float4 clear = {0, 0, 0, 1};
    Texture* image = backend::create_texture(device(), ETextureDimension::Tex2D, w, h, 1, 1, ETextureFlags::None,
                                             ETextureFormat::RGBA8, &clear, "frame");
    GraphicsBuffer* upload = backend::create_graphics_buffer(device(), uint64_t(w) * h * 4, 4,
                                                             EGraphicsBufferType::Upload, EGraphicsBufferFlags::None,
                                                             "frame upload");
    GraphicsBuffer* destination = backend::create_graphics_buffer(device(), processor.bitstream_size(), 4,
                                                                  EGraphicsBufferType::GPU, EGraphicsBufferFlags::None,
                                                                  "encoded");
    GraphicsBuffer* readback = backend::create_graphics_buffer(device(), processor.bitstream_size(), 4,
                                                               EGraphicsBufferType::Readback,
                                                               EGraphicsBufferFlags::None, "encoded readback");
    CommandBuffer* cmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);

    TempDir dir("qel_processor");
    const std::string path = dir.file("frames.h264");
    std::vector<std::vector<uint8_t>> inputs;
    {
        std::ofstream file(path, std::ios::binary);
        for (uint32_t i = 0; i < count; ++i) {
            inputs.push_back(rgba_frame(w, h, i));
            // Each frame goes to the upload buffer, then into the texture, and the queue is waited
            // on before encoding reads the image.
            backend::set_buffer_data(upload, inputs.back().data(), inputs.back().size(), 0);
            backend::reset_command_buffer(cmd);
            backend::cmdb_upload_texture(cmd, upload, 0, image);
            backend::close_command_buffer(cmd);
            backend::submit_command_buffer(queue(), cmd);
            backend::wait_command_queue(queue());

            // Queried before encoding, because encoding a frame moves the state on; the second
            // test shows it is false right after the first frame.
            const bool idr = processor.next_frame_is_idr();
            uint32_t size = 0;
            EXPECT_EQ(processor.convert_texture_and_encode(image, destination, &size), size);
            ASSERT_GT(size, 0u) << i;
            // Parameter sets go ahead of each IDR frame's bytes, so the file decodes from its
            // first byte.
            if (idr) {
                Vector<uint8_t> header(memory_globals::system_allocator());
                ASSERT_TRUE(processor.read_parameter_sets(header));
                ASSERT_GT(header.size(), 0u);
                file.write(reinterpret_cast<const char*>(header.data()), header.size());
            }
            // The encoded bytes are on the GPU; only `size` bytes are copied to the readback
            // buffer and mapped after the wait.
            backend::reset_command_buffer(cmd);
            backend::cmdb_copy_buffer(cmd, destination, 0, readback, 0, size);
            backend::close_command_buffer(cmd);
            backend::submit_command_buffer(queue(), cmd);
            backend::wait_command_queue(queue());
            file.write(static_cast<const char*>(backend::map_buffer(readback)), size);
            backend::unmap_buffer(readback);
        }
    }
    backend::destroy_command_buffer(cmd);
    for (GraphicsBuffer* b : {upload, destination, readback}) backend::destroy_graphics_buffer(b);
    backend::destroy_texture(image);
    processor.shutdown();

    std::string rgb;
    // Decodes to packed rgb24 on standard output; if ffmpeg cannot be started, rgb stays empty and
    // the size check below fails.
    if (FILE* pipe = popen(("ffmpeg -v error -f h264 -i '" + path + "' -f rawvideo -pix_fmt rgb24 -").c_str(), "r")) {
        char chunk[65536];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) rgb.append(chunk, n);
        pclose(pipe);
    }
    // 4 frames x 192 x 128 x 3 = 294912 bytes expected.
    ASSERT_EQ(rgb.size(), size_t(count) * w * h * 3);
    for (uint32_t i = 0; i < count; ++i) {
        double sum = 0.0;
        for (size_t p = 0; p < size_t(w) * h; ++p)
            for (int c = 0; c < 3; ++c) {
                // Decoded pixels have 3 bytes and inputs have 4, so alpha is skipped.
                const double d = double(uint8_t(rgb[(size_t(i) * w * h + p) * 3 + c])) - double(inputs[i][p * 4 + c]);
                sum += d * d;
            }
        // PSNR = 10 log10(255² / MSE); the 1e-12 keeps an exact match from dividing by zero.
        // Passing 35 dB needs an MSE below about 20.6.
        const double psnr = 10.0 * std::log10(255.0 * 255.0 / (sum / (double(w) * h * 3) + 1e-12));
        EXPECT_GT(psnr, 35.0) << "frame " << i;
    }
}

TEST_F(VideoProcessorTest, SizesFollowTheFrameAndARecreatedSessionStartsANewGop) {
    VideoProcessorServer processor(memory_globals::system_allocator());
    ASSERT_TRUE(processor.startup(device(), VideoProcessorDesc{1920, 1080, 40000000, 60, 60}));
    // NV12 at 1920 x 1080: a 2073600-byte luma plane plus a half-size interleaved chroma plane,
    // 3110400 bytes.
    EXPECT_EQ(processor.nv12_size(), 3110400u);
    // 8160 macroblocks of three raw macroblocks each, the slice headers' 1024
    // bytes, and 4096 for the parameter sets.
    EXPECT_EQ(processor.bitstream_size(), 9401344u);
    // Worked numbers: 120 x 68 = 8160 macroblocks (1080 / 16 = 67.5 rounds up), 384 bytes per raw
    // macroblock, 8160 x 1152 + 1024 = 9401344; max_frame_bytes is 4096 more.
    EXPECT_EQ(processor.max_frame_bytes(), 9405440u);
    // Its contents are never set; this test checks only that a frame comes out and the GOP state.
    GraphicsBuffer* frame = backend::create_graphics_buffer(device(), 1920u * 1080u * 4u, 4, EGraphicsBufferType::GPU,
                                                            EGraphicsBufferFlags::None, "frame");
    GraphicsBuffer* destination = backend::create_graphics_buffer(device(), processor.bitstream_size(), 4,
                                                                  EGraphicsBufferType::GPU, EGraphicsBufferFlags::None,
                                                                  "encoded");
    uint32_t size = 0;
    processor.convert_buffer_and_encode(frame, destination, &size);
    EXPECT_GT(size, 0u);
    // The first frame was the IDR of a 60-frame GOP, so the next one is not.
    EXPECT_FALSE(processor.next_frame_is_idr());
    // A new session with a new bit rate and frame rate starts a new GOP, so the next frame is an
    // IDR again.
    processor.recreate_session(20000000, 30);
    EXPECT_TRUE(processor.next_frame_is_idr());
    processor.convert_buffer_and_encode(frame, destination, &size);
    EXPECT_GT(size, 0u);
    backend::destroy_graphics_buffer(frame);
    backend::destroy_graphics_buffer(destination);
    processor.shutdown();
}

}  // namespace
}  // namespace qel::test
