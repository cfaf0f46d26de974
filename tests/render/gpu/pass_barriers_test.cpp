// Barriers derived from declared pass uses, under the validation layer's
// synchronisation checks: fragments write a colour target and a storage
// image, a compute program reads both, a ray-generation program reads the
// compute result and rewrites the fragments' image, a second compute program
// reads that; twice in one command buffer, so every write-after-read and
// read-after-write between raster, compute and ray tracing occurs. The frame
// must be silent and the values must have travelled the whole chain.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/graphics_pipeline_desc.h"
#include "render/passes/pass_resources.h"
#include "render_program_test.h"

namespace qel::test {
namespace {

// Indices handed to sLibrary->get_shader, one per program of the chain that the test builds.
enum SyncProgram : uint32_t {
    kFullscreenVertex = 3,
    kFragmentStore = 4,
    kCombine = 5,
    kReadImageRaygen = 6,
    kMiss = 7,
    kHit = 8,
    kSumImage = 9,
};

// Adds nothing to RenderProgramTest; it gives this test its own fixture name.
class PassBarrierTest : public RenderProgramTest {};

TEST_F(PassBarrierTest, RasterComputeRayTracingFrameIsSilentAndCarriesItsValues) {
    constexpr uint32_t kSize = 16;
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    GraphicsPipelineDesc desc;
    // The pipeline's colour format must match the RGBA8 colour target created below, which is
    // bound as its only render target.
    desc.colorFormats[0] = ETextureFormat::RGBA8;
    desc.cullMode = 0;
    GraphicsPipeline* raster = backend::create_graphics_pipeline(
        device(), &desc, sLibrary->get_shader(kFullscreenVertex), sLibrary->get_shader(kFragmentStore));
    ComputeShader* combine = backend::create_compute_shader(device(), sLibrary->get_shader(kCombine));
    ComputeShader* sum = backend::create_compute_shader(device(), sLibrary->get_shader(kSumImage));
    RTPipeline* trace = backend::create_rt_pipeline(device(), sLibrary->get_shader(kReadImageRaygen),
                                                    sLibrary->get_shader(kMiss), sLibrary->get_shader(kHit));
    ASSERT_NE(raster, nullptr);
    ASSERT_NE(trace, nullptr);
    RenderTexture* color = backend::create_render_texture(device(), ETextureDimension::Tex2D, kSize, kSize, 1, 1,
                                                          ESampleCount::One, ETextureFlags::None,
                                                          ETextureFormat::RGBA8, &black, "colour");
    RenderTexture* fragmentImage = backend::create_render_texture(
        device(), ETextureDimension::Tex2D, kSize, kSize, 1, 1, ESampleCount::One, ETextureFlags::UAV,
        ETextureFormat::RGBA8_UInt, &black, "fragment image");
    RenderTexture* computeImage = backend::create_render_texture(
        device(), ETextureDimension::Tex2D, kSize, kSize, 1, 1, ESampleCount::One, ETextureFlags::UAV,
        ETextureFormat::RGBA8_UInt, &black, "compute image");
    // The two result buffers each hold one uint32_t per pixel, 16 x 16 x 4 = 1024 bytes; they are
    // read back as 256 values after both rounds.
    GraphicsBuffer* traced = buffer(kSize * kSize * 4);
    GraphicsBuffer* summed = buffer(kSize * kSize * 4);
    // The first two words give the image size to both compute programs; the other fourteen stay
    // zero.
    const uint32_t size[16] = {kSize, kSize};

    // A second round makes the raster pass rewrite fragmentImage after the previous round's sum
    // pass read it. This write-after-read across rounds exists only in one command buffer.
    for (int round = 0; round < 2; ++round) {
        PassResources rasterUses(EShaderStages::Graphics);
        // The uses are declared before the pass records its commands, so the derived barriers come
        // ahead of the draw that writes both images.
        rasterUses.color_target(color).storage_write(fragmentImage).declare(mCmd);
        backend::cmdb_set_render_targets_1(mCmd, color);
        backend::cmdb_set_viewport(mCmd, 0, 0, kSize, kSize);
        backend::cmdb_set_graphics_pipeline_render_texture(mCmd, raster, "_FragmentImageRW", fragmentImage);
        backend::cmdb_draw(mCmd, raster, 1, 1, EPrimitiveTopology::Triangles, 0);

        PassResources combineUses(EShaderStages::Compute);
        // The colour target is now sampled and fragmentImage read, right after the draw wrote
        // them: read-after-write from raster to compute.
        combineUses.sampled(color).storage_read(fragmentImage).storage_write(computeImage).declare(mCmd);
        backend::cmdb_set_compute_shader_constants(mCmd, combine, size);
        backend::cmdb_set_compute_shader_render_texture(mCmd, combine, "_ColorTexture", color);
        backend::cmdb_set_compute_shader_render_texture(mCmd, combine, "_FragmentImage", fragmentImage);
        backend::cmdb_set_compute_shader_render_texture(mCmd, combine, "_ComputeImageRW", computeImage);
        // 16 / 8 gives 2 groups per axis; the division truncates, so a size that is not a multiple
        // of 8 would leave pixels out.
        backend::cmdb_dispatch(mCmd, combine, kSize / 8, kSize / 8, 1, true);

        PassResources traceUses(EShaderStages::RayTracing);
        // The trace rewrites fragmentImage, which the combine pass just read, and reads
        // computeImage, which it just wrote. This covers both hazards between compute and ray
        // tracing.
        traceUses.storage_read(computeImage).storage_write(fragmentImage).storage_write(traced).declare(mCmd);
        backend::cmdb_set_rt_pipeline_render_texture(mCmd, trace, "_ComputeImage", computeImage);
        backend::cmdb_set_rt_pipeline_render_texture(mCmd, trace, "_FragmentImageRW", fragmentImage);
        backend::cmdb_set_rt_pipeline_buffer(mCmd, trace, "_TraceResultRW", traced, 0);
        backend::cmdb_trace_rays(mCmd, trace, kSize, kSize, 1);

        PassResources sumUses(EShaderStages::Compute);
        // The sum reads the image that the trace last wrote: read-after-write from ray tracing
        // back to compute.
        sumUses.storage_read(fragmentImage).storage_write(summed).declare(mCmd);
        backend::cmdb_set_compute_shader_constants(mCmd, sum, size);
        backend::cmdb_set_compute_shader_render_texture(mCmd, sum, "_FragmentImage", fragmentImage);
        backend::cmdb_set_compute_shader_buffer(mCmd, sum, "_OutputBufferRW", summed);
        backend::cmdb_dispatch(mCmd, sum, kSize / 8, kSize / 8, 1, true);
    }
    // Read back only after both rounds, so these values come from the second round's passes.
    const std::vector<uint32_t> tracedValues = read<uint32_t>(traced, kSize * kSize);
    const std::vector<uint32_t> summedValues = read<uint32_t>(summed, kSize * kSize);
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            // Green 0.5 of the colour target, then the fragment's coordinates and its 7.
            const uint32_t expected = 128u | (x << 8) | (y << 16) | (7u << 24);
            ASSERT_EQ(tracedValues[y * kSize + x], expected) << x << "," << y;
            // Every pixel expects the same 36, whatever its coordinates.
            ASSERT_EQ(summedValues[y * kSize + x], 36u) << x << "," << y;
        }
    }
    // The count covers the whole frame, synchronisation checks included. Any barrier the
    // declarations failed to derive shows up here even when the values match.
    EXPECT_EQ(log().validationMessages, 0u);

    // The resources are destroyed only after the read-backs, which need the buffers the passes
    // wrote.
    backend::destroy_render_texture(computeImage);
    backend::destroy_render_texture(fragmentImage);
    backend::destroy_render_texture(color);
    backend::destroy_rt_pipeline(trace);
    backend::destroy_compute_shader(sum);
    backend::destroy_compute_shader(combine);
    backend::destroy_graphics_pipeline(raster);
}

}  // namespace
}  // namespace qel::test
