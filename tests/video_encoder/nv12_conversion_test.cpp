// The NV12 conversion program of packed sRGB frames, on the software device:
// BT.601 limited-range luma and 2 x 2-mean chroma in the NV12 layout, for
// widths whose chroma rows hold an even and an odd number of pairs.
#include <cmath>
#include <cstring>
#include <vector>

#include "core/memory_globals.h"
#include "gpu/shader_library.h"
#include "gpu_test_fixture.h"

namespace qel::test {
namespace {

constexpr uint32_t kNv12FromBuffer = 106;

// Rounds half up and clamps to 0..255, so 234.6 gives 235 and -3 gives 0.
uint8_t to_byte(double v) { return uint8_t(std::fmin(255.0, std::fmax(0.0, std::floor(v + 0.5)))); }

std::vector<uint8_t> reference_nv12(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
    // The Y plane takes w * h bytes, then interleaved Cb/Cr pairs take w * h / 2, one pair for
    // each 2 x 2 block; this needs even w and h.
    std::vector<uint8_t> out(w * h + w * h / 2);
    auto px = [&](uint32_t x, uint32_t y, int c) { return rgb[(size_t(y) * w + x) * 3 + c] / 255.0; };
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            out[y * w + x] = to_byte(16.0 + 65.481 * px(x, y, 0) + 128.553 * px(x, y, 1) + 24.966 * px(x, y, 2));
    for (uint32_t cy = 0; cy < h / 2; ++cy) {
        for (uint32_t cx = 0; cx < w / 2; ++cx) {
            double m[3];
            for (int c = 0; c < 3; ++c)
                m[c] = (px(2 * cx, 2 * cy, c) + px(2 * cx + 1, 2 * cy, c) + px(2 * cx, 2 * cy + 1, c) +
                        px(2 * cx + 1, 2 * cy + 1, c)) / 4.0;
            // Cb comes first in each pair; for white the mean is 1 in every channel, so 128 -
            // 37.797 - 74.203 + 112 = 128.
            out[w * h + cy * w + 2 * cx] = to_byte(128.0 - 37.797 * m[0] - 74.203 * m[1] + 112.0 * m[2]);
            out[w * h + cy * w + 2 * cx + 1] = to_byte(128.0 + 112.0 * m[0] - 93.786 * m[1] - 18.214 * m[2]);
        }
    }
    return out;
}

class Nv12ConversionTest : public GpuTest {
protected:
    static void SetUpTestSuite() {
        GpuTest::SetUpTestSuite();
        sLibrary = new ShaderLibrary(memory_globals::system_allocator());
        sLibrary->set_directory(QEL_ASSETS_DIR);
        ASSERT_TRUE(sLibrary->load());
    }
    static void TearDownTestSuite() {
        delete sLibrary;
        sLibrary = nullptr;
        GpuTest::TearDownTestSuite();
    }
    static inline ShaderLibrary* sLibrary = nullptr;
};

TEST_F(Nv12ConversionTest, WritesBt601LimitedRangePlanes) {
    struct Size {
        uint32_t w, h;
    } sizes[] = {{16, 8}, {18, 6}, {10, 4}, {2, 2}};
    // kNv12FromBuffer is the index of the conversion program in the loaded library.
    ComputeShader* shader = backend::create_compute_shader(device(), sLibrary->get_shader(kNv12FromBuffer));
    ASSERT_NE(shader, nullptr);
    CommandBuffer* cmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
    for (const Size& s : sizes) {
        const uint32_t n = s.w * s.h;
        std::vector<uint8_t> rgb(size_t(n) * 4);  // the encoder's input buffer holds 4 bytes a pixel
        uint32_t seed = 12345;
        // The fixed seed makes the same bytes each run, and the top byte of each step is used.
        for (uint8_t& b : rgb) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
        GraphicsBuffer* upload = backend::create_graphics_buffer(device(), rgb.size(), 4, EGraphicsBufferType::Upload,
                                                                 EGraphicsBufferFlags::None, "rgb upload");
        backend::set_buffer_data(upload, rgb.data(), rgb.size(), 0);
        GraphicsBuffer* input = backend::create_graphics_buffer(device(), rgb.size(), 4, EGraphicsBufferType::GPU,
                                                                EGraphicsBufferFlags::None, "rgb");
        // The size is rounded up to a multiple of 4: for 18 x 6, 108 + 54 = 162 becomes 164, and
        // for 2 x 2, 6 becomes 8.
        const uint32_t nv12Bytes = (n + n / 2 + 3) & ~3u;
        GraphicsBuffer* nv12 = backend::create_graphics_buffer(device(), nv12Bytes, 1, EGraphicsBufferType::GPU,
                                                               EGraphicsBufferFlags::None, "nv12");
        GraphicsBuffer* readback = backend::create_graphics_buffer(device(), nv12Bytes, 1,
                                                                   EGraphicsBufferType::Readback,
                                                                   EGraphicsBufferFlags::None, "readback");
        backend::reset_command_buffer(cmd);
        backend::cmdb_copy_buffer(cmd, upload, 0, input, 0, rgb.size());
        // Only the first two words are set, to width and height; the other fourteen are zero.
        uint32_t constants[16] = {s.w, s.h};
        backend::cmdb_set_compute_shader_constants(cmd, shader, constants);
        backend::cmdb_set_compute_shader_buffer(cmd, shader, "_InputBuffer", input);
        backend::cmdb_set_compute_shader_buffer(cmd, shader, "_NV12BufferRW", nv12);
        // Groups cover 8 x 8 pixels, rounded up, so 18 x 6 dispatches 3 x 1 groups.
        backend::cmdb_dispatch(cmd, shader, (s.w + 7) / 8, (s.h + 7) / 8, 1, true);
        // The barrier orders the shader's writes before the copy that reads nv12.
        backend::cmdb_buffer_barrier(cmd, nv12);
        backend::cmdb_copy_buffer(cmd, nv12, 0, readback, 0, nv12Bytes);
        backend::close_command_buffer(cmd);
        backend::submit_command_buffer(queue(), cmd);
        // The queue is waited on before the readback buffer is mapped, so the copy has finished.
        backend::wait_command_queue(queue());

        // The reference reads the leading 3n bytes of the uploaded data as packed RGB, so only
        // those are kept.
        rgb.resize(size_t(n) * 3);
        const std::vector<uint8_t> expected = reference_nv12(rgb, s.w, s.h);
        const uint8_t* got = static_cast<const uint8_t*>(backend::map_buffer(readback));
        uint32_t off = 0;
        for (uint32_t i = 0; i < expected.size(); ++i)
            if (std::abs(int(got[i]) - int(expected[i])) > 1) ++off;
        backend::unmap_buffer(readback);
        EXPECT_EQ(off, 0u) << s.w << "x" << s.h;
        for (GraphicsBuffer* b : {upload, input, nv12, readback}) backend::destroy_graphics_buffer(b);
    }
    backend::destroy_command_buffer(cmd);
    backend::destroy_compute_shader(shader);
}

}  // namespace
}  // namespace qel::test
