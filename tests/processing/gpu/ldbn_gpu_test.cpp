// The GPU programs' blue-noise lookup (shaders/ldbn.glsl) gives the samples of
// LDBNData::sample, from the buffers LDBNData uploads.
#include "ibl_fixture.h"

namespace qel::test {
namespace {

// Only the device and queue are needed; this test uses no texture processor or asset database.
class LdbnGpuTest : public GpuTest {};

TEST_F(LdbnGpuTest, ProgramsSampleWhatTheHostTablesSay) {
    Allocator* allocator = memory_globals::system_allocator();
    ShaderLibrary probes(allocator);
    probes.set_directory(QEL_TEST_SHADER_DIR);
    // Shader 0 of the test shader directory's library is the probe that writes LDBN samples.
    ASSERT_TRUE(probes.load());
    LDBNData ldbn(allocator);
    ldbn.init(device(), QEL_ASSETS_DIR);
    CommandBuffer* cmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
    // The upload has to come before the dispatch, because the probe reads the rank-1,
    // scrambling-key and offset buffers it fills.
    ldbn.upload(queue(), cmd);

    ComputeShader* probe = backend::create_compute_shader(device(), probes.get_shader(0));
    // 16 x 16 pixels, 4 samples and 12 dimensions give 12288 floats, 4 bytes each.
    const uint32_t count = 16 * 16 * 4 * 12;
    GraphicsBuffer* out = backend::create_graphics_buffer(device(), count * 4, 4, EGraphicsBufferType::GPU,
                                                          EGraphicsBufferFlags::None, "probe");
    GraphicsBuffer* readback = backend::create_graphics_buffer(device(), count * 4, 4, EGraphicsBufferType::Readback,
                                                               EGraphicsBufferFlags::None, "probe readback");
    // A block that wraps around the 128-pixel tile.
    const uint32_t x0 = 120, y0 = 250, spp = 16;
    // Only the first two words, the block's origin, are set; the rest stay zero.
    uint32_t constants[16] = {x0, y0};
    backend::reset_command_buffer(cmd);
    backend::cmdb_set_compute_shader_constants(cmd, probe, constants);
    backend::cmdb_set_compute_shader_buffer(cmd, probe, "_Rank1Buffer", ldbn.rank1_buffer());
    // The scrambling keys are chosen by the sample count, 16, which must match the spp passed to
    // ldbn.sample.
    backend::cmdb_set_compute_shader_buffer(cmd, probe, "_ScramblingKeyBuffer", ldbn.scrambling_key_buffer(spp));
    backend::cmdb_set_compute_shader_buffer(cmd, probe, "_LDBNOffsetBuffer", ldbn.offsets_buffer());
    backend::cmdb_set_compute_shader_buffer(cmd, probe, "_OutputBufferRW", out);
    backend::cmdb_dispatch(cmd, probe, 1, 1, 1, true);
    // The barrier makes the shader's writes visible to the copy into the readback buffer.
    backend::cmdb_buffer_barrier(cmd, out);
    backend::cmdb_copy_buffer(cmd, out, 0, readback, 0, count * 4);
    backend::close_command_buffer(cmd);
    backend::submit_command_buffer(queue(), cmd);
    // Waiting on the queue ensures the copy has finished before the readback is mapped.
    backend::wait_command_queue(queue());

    std::vector<float> values(count);
    std::memcpy(values.data(), backend::map_buffer(readback), count * 4);
    backend::unmap_buffer(readback);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            for (uint32_t s = 0; s < 4; ++s)
                for (uint32_t d = 0; d < 12; ++d) {
                    // The pixels run over x 120..135 and y 250..265, which crosses the 128
                    // boundary in x and the 256 boundary in y.
                    const float want = ldbn.sample(spp, x0 + x, y0 + y, s, d);
                    // The GPU sums in single precision: equal to about 2^-23, or across the wrap at 1.
                    float diff = std::fabs(values[((y * 16 + x) * 4 + s) * 12 + d] - want);
                    // Samples lie in [0, 1), so values 0.9999999 and 0 count as equal: their diff
                    // is near 1, and 1 - diff is near 0.
                    diff = std::min(diff, 1.0f - diff);
                    ASSERT_LT(diff, 1e-6f) << x << "," << y << " sample " << s << " dimension " << d;
                }

    backend::destroy_graphics_buffer(readback);
    backend::destroy_graphics_buffer(out);
    backend::destroy_compute_shader(probe);
    backend::destroy_command_buffer(cmd);
    ldbn.release();
}

}  // namespace
}  // namespace qel::test
