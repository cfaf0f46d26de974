// A raster draw into a multisampled render texture, resolved and read back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/math/types.h"
#include "gpu/graphics_pipeline_desc.h"
#include "gpu/vulkan/vk_pipeline.h"
#include "program_fixture.h"

namespace qel::test {
namespace {

using RasterTest = ProgramTest;

// A size x size target that a first clear makes black.
RenderTexture* square_target(VulkanDevice* device, uint32_t size, ETextureFormat format, const char* name,
                             ESampleCount samples = ESampleCount::One) {
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    // samples defaults to ESampleCount::One; only the multisampled target passes Four.
    return backend::create_render_texture(device, ETextureDimension::Tex2D, size, size, 1, 1, samples,
                                          ETextureFlags::None, format, &black, name);
}

// The triangle covers the upper-left half of a 16 x 16 target; its long edge
// runs along the diagonal, where the four samples of a pixel disagree.
TEST_F(RasterTest, DrawIntoFourSampleTargetAndResolve) {
    constexpr uint32_t kSize = 16;
    GraphicsPipelineDesc desc;
    desc.colorFormats[0] = ETextureFormat::RGBA8;
    desc.cullMode = 0;
    GraphicsPipeline* pipeline =
        backend::create_graphics_pipeline(device(), &desc, program(kTriangleVertex), program(kTriangleFragment));
    ASSERT_NE(pipeline->pipeline, VK_NULL_HANDLE);
    // Creation makes one descriptor pool; the second frame below checks that the count stays at
    // one.
    EXPECT_EQ(pipeline->descriptors.pools.size(), 1u);
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    RenderTexture* target = square_target(device(), kSize, ETextureFormat::RGBA8, "msaa", ESampleCount::Four);
    RenderTexture* resolved = square_target(device(), kSize, ETextureFormat::RGBA8, "resolved");
    ConstantBuffer* draw = backend::create_constant_buffer(device(), 16, EConstantBufferType::HostVisible);
    const float4 red(1.0f, 0.0f, 0.0f, 1.0f);
    // One float4 colour fills the 16-byte constant buffer that the pipeline binds as _DrawCB.
    backend::set_constant_buffer_data(draw, &red, 16);

    backend::cmdb_clear_render_texture(mCmd, target, &black);
    backend::cmdb_set_render_targets_1(mCmd, target);
    backend::cmdb_set_viewport(mCmd, 0, 0, kSize, kSize);
    backend::cmdb_set_graphics_pipeline_cbuffer(mCmd, pipeline, "_DrawCB", draw);
    backend::cmdb_draw(mCmd, pipeline, 1, 1, EPrimitiveTopology::Triangles, 0);
    // The draw took one descriptor set, so the cursor reads 1.
    EXPECT_EQ(pipeline->descriptors.cursor, 1u);
    // Averaging four samples gives pixels on the diagonal a red between 0 and 255, which the
    // blended count below must find.
    backend::cmdb_resolve_render_texture(mCmd, target, resolved, EResolveMode::Average);
    // 16 x 16 pixels of 4 bytes make 1024 bytes, packed row after row as the indexing below
    // assumes.
    GraphicsBuffer* back = buffer(kSize * kSize * 4, EGraphicsBufferType::Readback);
    backend::cmdb_copy_texture_to_buffer(mCmd, resolved, 0, back, 0);
    run();

    const uint8_t* pixels = static_cast<const uint8_t*>(backend::map_buffer(back));
    ASSERT_NE(pixels, nullptr);
    uint32_t blended = 0;
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            // Pixel (x, y) starts at byte (y * 16 + x) * 4; for (3, 2) that is byte 140.
            const uint8_t* p = pixels + (y * kSize + x) * 4;
            // The red triangle and the black clear both have green 0 and alpha 255, so every pixel
            // must have them too.
            EXPECT_EQ(p[1], 0) << x << "," << y;
            EXPECT_EQ(p[3], 255) << x << "," << y;
            // Only x + y <= 13 counts as inside and only x + y >= 17 as outside. Pixels with x + y
            // from 14 to 16 lie on the edge and go unchecked, such as (7, 8).
            if (x + y + 1 < kSize - 1) {
                EXPECT_EQ(p[0], 255) << x << "," << y;  // well inside
            }
            if (x + y > kSize) {
                EXPECT_EQ(p[0], 0) << x << "," << y;  // well outside
            }
            // Any red strictly between 0 and 255 came from samples that disagreed.
            if (p[0] > 0 && p[0] < 255) ++blended;
        }
    }
    EXPECT_GT(blended, 0u) << "the resolve averaged no edge pixel";
    backend::unmap_buffer(back);

    // The next frame draws again with the pools of the first.
    backend::cmdb_set_render_targets_1(mCmd, target);
    // Drawing again after run() must reuse the first frame's pools instead of adding one.
    backend::cmdb_set_graphics_pipeline_cbuffer(mCmd, pipeline, "_DrawCB", draw);
    backend::cmdb_draw(mCmd, pipeline, 1, 1, EPrimitiveTopology::Triangles, 0);
    run();
    EXPECT_EQ(pipeline->descriptors.pools.size(), 1u);

    // Resources go before the pipeline, in the reverse of creation order.
    backend::destroy_constant_buffer(draw);
    backend::destroy_render_texture(resolved);
    backend::destroy_render_texture(target);
    backend::destroy_graphics_pipeline(pipeline);
}

// A colour and a depth target: the depth test against the cleared depth
// decides whether the triangle lands; the second draw comes from an
// indirect argument buffer.
TEST_F(RasterTest, DepthTargetDecidesAndIndirectDrawsRead) {
    constexpr uint32_t kSize = 8;
    GraphicsPipelineDesc desc;
    desc.colorFormats[0] = ETextureFormat::RGBA8;
    // The D32_Float depth format must match the depth target bound below.
    desc.depthFormat = ETextureFormat::D32_Float;
    desc.depthTest = true;
    // With Less, the triangle lands only where its depth is below the cleared depth: a clear of
    // 1.0 lets it draw, and a clear of 0.0 blocks it.
    desc.depthCompare = EDepthTest::Less;
    desc.cullMode = 0;
    GraphicsPipeline* pipeline =
        backend::create_graphics_pipeline(device(), &desc, program(kTriangleVertex), program(kTriangleFragment));
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    RenderTexture* color = square_target(device(), kSize, ETextureFormat::RGBA8, "colour");
    RenderTexture* depth = square_target(device(), kSize, ETextureFormat::D32_Float, "depth");
    ConstantBuffer* draw = backend::create_constant_buffer(device(), 16, EConstantBufferType::HostVisible);
    const float4 green(0.0f, 1.0f, 0.0f, 1.0f);
    backend::set_constant_buffer_data(draw, &green, 16);
    // Laid out as Vulkan's indirect draw arguments: 3 vertices, 1 instance, first vertex 0, first
    // instance 0.
    const uint32_t arguments[4] = {3, 1, 0, 0};
    GraphicsBuffer* indirect = buffer(sizeof(arguments), EGraphicsBufferType::GPU, EGraphicsBufferFlags::Indirect);
    // The arguments reach the GPU-only indirect buffer through an upload copy; the barrier orders
    // that copy before any draw reads them.
    backend::cmdb_copy_buffer(mCmd, upload(arguments, sizeof(arguments)), 0, indirect, 0, sizeof(arguments));
    backend::cmdb_buffer_barrier(mCmd, indirect);
    GraphicsBuffer* back = buffer(kSize * kSize * 4, EGraphicsBufferType::Readback);

    struct Case {
        float clearDepth;
        bool indirect;
        uint8_t green;
    };
    // Each clear depth is tried once with a direct draw and once with an indirect draw; green is
    // 255 where the draw should land and 0 where it should not.
    const Case cases[] = {{1.0f, false, 255}, {0.0f, false, 0}, {1.0f, true, 255}, {0.0f, true, 0}};
    for (const Case& c : cases) {
        backend::cmdb_clear_render_texture(mCmd, color, &black);
        backend::cmdb_clear_depth(mCmd, depth, c.clearDepth);
        backend::cmdb_set_render_targets_2(mCmd, color, depth);
        // Binding the depth target moves it to the depth attachment layout while recording.
        EXPECT_EQ(depth->layout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
        backend::cmdb_set_viewport(mCmd, 0, 0, kSize, kSize);
        backend::cmdb_set_graphics_pipeline_cbuffer(mCmd, pipeline, "_DrawCB", draw);
        if (c.indirect)
            backend::cmdb_draw_indirect(mCmd, pipeline, indirect, 0, EPrimitiveTopology::Triangles, 0);
        else
            backend::cmdb_draw(mCmd, pipeline, 1, 1, EPrimitiveTopology::Triangles, 0);
        backend::cmdb_copy_texture_to_buffer(mCmd, color, 0, back, 0);
        run();
        const uint8_t* pixels = static_cast<const uint8_t*>(backend::map_buffer(back));
        ASSERT_NE(pixels, nullptr);
        // Pixel (1, 1) is inside the upper-left triangle because 1 + 1 < 8; byte (1 * 8 + 1) * 4 +
        // 1 = 37 is its green channel.
        EXPECT_EQ(pixels[(1 * kSize + 1) * 4 + 1], c.green) << c.clearDepth << " " << c.indirect;
        // Pixel (7, 7) lies outside the triangle, so it keeps the black clear whatever the depth.
        EXPECT_EQ(pixels[(7 * kSize + 7) * 4 + 1], 0) << c.clearDepth << " " << c.indirect;
        backend::unmap_buffer(back);
    }

    backend::destroy_constant_buffer(draw);
    backend::destroy_render_texture(depth);
    backend::destroy_render_texture(color);
    backend::destroy_graphics_pipeline(pipeline);
}

// A draw after a refused bind would read the constant buffer an earlier
// recording left in the set: it is refused with its recording, and nothing of
// that recording reaches the readback.
TEST_F(RasterTest, ADrawAfterARefusedBindDrawsNothing) {
    constexpr uint32_t kSize = 8;
    GraphicsPipelineDesc desc;
    desc.colorFormats[0] = ETextureFormat::RGBA8;
    desc.cullMode = 0;
    GraphicsPipeline* pipeline =
        backend::create_graphics_pipeline(device(), &desc, program(kTriangleVertex), program(kTriangleFragment));
    RenderTexture* color = square_target(device(), kSize, ETextureFormat::RGBA8, "colour");
    ConstantBuffer* draw = backend::create_constant_buffer(device(), 16, EConstantBufferType::HostVisible);
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f), green(0.0f, 1.0f, 0.0f, 1.0f);
    backend::set_constant_buffer_data(draw, &green, 16);
    GraphicsBuffer* back = buffer(kSize * kSize * 4, EGraphicsBufferType::Readback);
    // The bound pass runs first, so the refused pass finds the set already holding the green
    // constant buffer.
    for (const bool bound : {true, false}) {
        // Zeroing the readback first stops the refused pass from passing on the green left by the
        // bound pass.
        void* stale = backend::map_buffer(back);
        ASSERT_NE(stale, nullptr);
        std::memset(stale, 0, kSize * kSize * 4);
        backend::unmap_buffer(back);
        backend::cmdb_clear_render_texture(mCmd, color, &black);
        backend::cmdb_set_render_targets_1(mCmd, color);
        backend::cmdb_set_viewport(mCmd, 0, 0, kSize, kSize);
        // Passing nullptr refuses the bind in the second pass.
        backend::cmdb_set_graphics_pipeline_cbuffer(mCmd, pipeline, "_DrawCB", bound ? draw : nullptr);
        backend::cmdb_draw(mCmd, pipeline, 1, 1, EPrimitiveTopology::Triangles, 0);
        // Exactly one refusal is counted in the unbound pass, and none in the bound one.
        EXPECT_EQ(backend::get_refused_work_count(mCmd), bound ? 0u : 1u);
        backend::cmdb_copy_texture_to_buffer(mCmd, color, 0, back, 0);
        run();
        const uint8_t* pixels = static_cast<const uint8_t*>(backend::map_buffer(back));
        ASSERT_NE(pixels, nullptr);
        // The green of pixel (1, 1) is 255 when drawn and 0 when the whole recording was dropped,
        // copy included.
        EXPECT_EQ(pixels[(1 * kSize + 1) * 4 + 1], bound ? 255 : 0) << bound;
        backend::unmap_buffer(back);
    }
    backend::destroy_constant_buffer(draw);
    backend::destroy_render_texture(color);
    backend::destroy_graphics_pipeline(pipeline);
}

// Clears asked of the bound targets happen with the first draw: as the load
// operation when the draw renders the whole target with it attached, else as
// clears of their own first; with no draw, when other targets are bound or the
// recording closes. Each case starts from stale contents (red, depth 0). After
// the first draw (green, a triangle at depth 0 over half its square) a blue
// one over the whole target lands only where the depth was cleared to 0.5 and
// the first draw left it; the rest of the colour must hold the clear colour.
TEST_F(RasterTest, ClearsOfTheBoundTargetsHappenWithTheFirstDraw) {
    constexpr uint32_t kSize = 8;
    GraphicsPipelineDesc desc;
    desc.colorFormats[0] = ETextureFormat::RGBA8;
    desc.depthFormat = ETextureFormat::D32_Float;
    desc.depthTest = true;
    desc.depthWrite = true;
    desc.depthCompare = EDepthTest::Less;
    desc.cullMode = 0;
    // Two pipelines come from one description: tested reads and writes depth, untested does
    // neither.
    GraphicsPipeline* tested =
        backend::create_graphics_pipeline(device(), &desc, program(kTriangleVertex), program(kTriangleFragment));
    desc.depthTest = false;
    desc.depthWrite = false;
    GraphicsPipeline* untested =
        backend::create_graphics_pipeline(device(), &desc, program(kTriangleVertex), program(kTriangleFragment));
    // The clear colour stores in RGBA8 as 64, 128 and 191, which are 0.25, 0.5 and 0.75 times 255,
    // rounded.
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f), red(1.0f, 0.0f, 0.0f, 1.0f), clear(0.25f, 0.5f, 0.75f, 1.0f);
    RenderTexture* color = square_target(device(), kSize, ETextureFormat::RGBA8, "colour");
    RenderTexture* other = square_target(device(), kSize, ETextureFormat::RGBA8, "other");
    RenderTexture* depth = square_target(device(), kSize, ETextureFormat::D32_Float, "depth");
    ConstantBuffer* green = backend::create_constant_buffer(device(), 16, EConstantBufferType::HostVisible);
    ConstantBuffer* blue = backend::create_constant_buffer(device(), 16, EConstantBufferType::HostVisible);
    const float4 greenColour(0.0f, 1.0f, 0.0f, 1.0f), blueColour(0.0f, 0.0f, 1.0f, 1.0f);
    backend::set_constant_buffer_data(green, &greenColour, 16);
    backend::set_constant_buffer_data(blue, &blueColour, 16);
    GraphicsBuffer* back = buffer(kSize * kSize * 4, EGraphicsBufferType::Readback);

    enum class First { Tested, Untested, IntoOther, None };
    struct Case {
        const char* name;
        uint32_t square;  // the first draw's viewport, from the corner
        First first;
    };
    // Each case after the first keeps the clear from riding on the first draw's load operation.
    const Case cases[] = {{"whole target", kSize, First::Tested},
                          {"part of the target", kSize / 2, First::Tested},
                          {"without the depth attached", kSize, First::Untested},
                          {"other targets bound", kSize, First::IntoOther},
                          {"recording closed", kSize, First::None}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stale contents of red colour and depth 0, which the requested clear must replace.
        backend::cmdb_clear_render_texture(mCmd, color, &red);
        backend::cmdb_clear_depth(mCmd, depth, 0.0f);
        backend::cmdb_set_render_targets_2(mCmd, color, depth);
        backend::cmdb_set_viewport(mCmd, 0, 0, c.square, c.square);
        // Requests a clear to the clear colour and depth 0.5; nothing is cleared until a draw, a
        // rebind or the recording's close.
        backend::cmdb_clear_render_targets(mCmd, &clear, 0.5f);
        if (c.first == First::Tested || c.first == First::Untested) {
            GraphicsPipeline* p = c.first == First::Tested ? tested : untested;
            backend::cmdb_set_graphics_pipeline_cbuffer(mCmd, p, "_DrawCB", green);
            backend::cmdb_draw(mCmd, p, 1, 1, EPrimitiveTopology::Triangles, 0);
        } else if (c.first == First::IntoOther) {
            backend::cmdb_set_render_targets_1(mCmd, other);
            backend::cmdb_set_graphics_pipeline_cbuffer(mCmd, untested, "_DrawCB", green);
            backend::cmdb_draw(mCmd, untested, 1, 1, EPrimitiveTopology::Triangles, 0);
        } else {
            // Closing the recording with no draw must carry out the pending clears.
            run();
        }
        backend::cmdb_set_render_targets_2(mCmd, color, depth);
        backend::cmdb_set_viewport(mCmd, 0, 0, kSize, kSize);
        backend::cmdb_set_graphics_pipeline_cbuffer(mCmd, tested, "_DrawCB", blue);
        // The blue triangle passes Less against the cleared 0.5 but not where the green one wrote
        // depth 0.
        backend::cmdb_draw(mCmd, tested, 1, 1, EPrimitiveTopology::Triangles, 0);
        backend::cmdb_copy_texture_to_buffer(mCmd, color, 0, back, 0);
        run();
        const uint8_t* pixels = static_cast<const uint8_t*>(backend::map_buffer(back));
        ASSERT_NE(pixels, nullptr);
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < kSize; ++y)
            for (uint32_t x = 0; x < kSize; ++x) {
                const uint8_t* p = pixels + (y * kSize + x) * 4;
                // Away from the triangles' edges only.
                const bool firstGreen = c.first == First::Tested && x + y + 2 < c.square;
                // Blue is checked for x + y <= 5 and the clear colour for x + y >= 9, which leaves
                // the edge band from 6 to 8 unchecked.
                const bool inBlue = x + y + 2 < kSize, outside = x + y > kSize;
                // Blue is expected inside its triangle wherever the first draw left no depth 0; in
                // the whole-target tested case x + y > 8 never meets x + y <= 5, so green fills it
                // all. Outside both triangles, any pixel off the clear colour, such as stale red,
                // counts as wrong.
                if (firstGreen) wrong += p[0] != 0 || p[1] != 255 || p[2] != 0 ? 1 : 0;
                else if (inBlue && (c.first != First::Tested || x + y > c.square))
                    wrong += p[0] != 0 || p[1] != 0 || p[2] != 255 ? 1 : 0;
                else if (outside) wrong += p[0] != 64 || p[1] != 128 || p[2] != 191 ? 1 : 0;
            }
        EXPECT_EQ(wrong, 0u);
        backend::unmap_buffer(back);
    }
    backend::destroy_constant_buffer(blue);
    backend::destroy_constant_buffer(green);
    backend::destroy_render_texture(depth);
    backend::destroy_render_texture(other);
    backend::destroy_render_texture(color);
    backend::destroy_graphics_pipeline(untested);
    backend::destroy_graphics_pipeline(tested);
}

}  // namespace
}  // namespace qel::test
