// The debug view on the software device: each channel of a plane seen from
// above, read back from an 8-bit target, against the values the test put in
// its mesh and material; the clear of the whole target; the viewport; the
// values past the last channel.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "processing/primitives.h"
#include "render/passes/debug_pass.h"
#include "render/passes/debug_view.h"
#include "lit_scene_fixture.h"

namespace qel::test {
namespace {

struct Rgba {
    uint8_t r, g, b, a;
};

class DebugPassTest : public LitSceneTest {
protected:
    void SetUp() override {
        LitSceneTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(mPass.init(device(), ETextureFormat::RGBA8, ETextureFormat::D32_Float));
        ASSERT_NE(mPass.mPipeline, nullptr);
    }
    void TearDown() override {
        mPass.release();
        LitSceneTest::TearDown();
    }

    // A plane facing +y, seen straight from above (or from below), of a
    // single-sided clipped material whose alpha is below its cut-off, with
    // coloured vertices.
    void build_plane(uint32_t width, uint32_t height, float eyeY = 3.0f) {
        MaterialAsset m;
        m.albedoColor = float4(0.2f, 0.4f, 0.6f, 0.5f);
        m.perceptualRoughness = 0.3f;
        m.metalness = 0.7f;
        m.clipping = EMaterialClipping::On;
        m.cutOff = 0.6f;
        const AssetRef material = mAssets->material("debug material", m);
        const AssetRef plane = mAssets->mesh("debug plane", [&](MeshAsset& mesh) {
            generate_plane_mesh(&mesh, 10.0f, 10.0f);
            for (MeshVertex& v : mesh.vertices) v.set_color(float4(0.5f, 0.25f, 0.125f, 1.0f));
            for (AssetRef& slot : mesh.materials) slot = material;
        });
        add_mesh_entity(*mInstance, plane, float3(0, 0, 0));
        build(float3(0.0f, eyeY, 0.0f), float3(0.0f, -eyeY, 0.0001f), width, height);
    }

    // One view of `view` into a target of targetWidth x targetHeight, read back.
    std::vector<Rgba> render(uint32_t view, uint32_t width, uint32_t height, uint32_t targetWidth,
                             uint32_t targetHeight) {
        RenderTexture* colour = make_target(targetWidth, targetHeight, ESampleCount::One, ETextureFlags::None,
                                            ETextureFormat::RGBA8, "debug colour");
        RenderTexture* depth = make_target(targetWidth, targetHeight, ESampleCount::One, ETextureFlags::None,
                                           ETextureFormat::D32_Float, "debug depth");
        GraphicsBuffer* bytes = readback(uint64_t(targetWidth) * targetHeight * 4);
        set_globals(width, height, -1);
        GlobalConstants g;
        g.cameraIndex = mScene.cameras().count();
        g.instanceCount = mScene.instance_count();
        g.debugView = view;
        backend::set_constant_buffer_data(mGlobals.mGlobalConstants, &g, sizeof(g));
        backend::reset_command_buffer(mCmd);
        // Stale content the clear must cover.
        const float4 stale(0.5f, 0.5f, 0.5f, 0.5f);
        backend::cmdb_clear_render_texture(mCmd, colour, &stale);
        backend::cmdb_upload_constant_buffer(mCmd, mGlobals.mGlobalConstants);
        mScene.cameras().upload_main_camera(mCmd);
        EXPECT_TRUE(mPass.execute({&mScene, &mGlobals, mCmd, width, height, colour, depth}));
        backend::cmdb_copy_texture_to_buffer(mCmd, colour, 0, bytes, 0);
        backend::close_command_buffer(mCmd);
        backend::submit_command_buffer(queue(), mCmd);
        backend::wait_command_queue(queue());
        std::vector<Rgba> pixels(size_t(targetWidth) * targetHeight);
        std::memcpy(pixels.data(), backend::map_buffer(bytes), pixels.size() * 4);
        backend::unmap_buffer(bytes);
        backend::destroy_graphics_buffer(bytes);
        backend::destroy_render_texture(colour);
        backend::destroy_render_texture(depth);
        return pixels;
    }

    DebugPass mPass{memory_globals::system_allocator()};
};

bool near(Rgba p, float3 c) {
    return std::fabs(p.r - c.x * 255.0f) <= 3.0f && std::fabs(p.g - c.y * 255.0f) <= 3.0f &&
           std::fabs(p.b - c.z * 255.0f) <= 3.0f && p.a == 255;
}

// Channels whose value is the same over the whole plane.
TEST_F(DebugPassTest, ChannelsShowTheSurface) {
    build_plane(16, 16);
    const struct {
        EDebugView view;
        float3 expected;
    } cases[] = {
        {EDebugView::Albedo, float3(0.2f, 0.4f, 0.6f)},
        {EDebugView::Alpha, float3(0.5f, 0.5f, 0.5f)},
        {EDebugView::Cutoff, float3(0.0f, 0.0f, 0.0f)},
        {EDebugView::GeoNormalWS, float3(0.5f, 1.0f, 0.5f)},
        {EDebugView::InvGeoNormalWS, float3(0.5f, 0.0f, 0.5f)},
        {EDebugView::GeoTangentWS, float3(1.0f, 0.5f, 0.5f)},
        {EDebugView::NormalWS, float3(0.5f, 1.0f, 0.5f)},
        {EDebugView::NormalTS, float3(0.5f, 0.5f, 1.0f)},
        {EDebugView::AO, float3(1.0f, 1.0f, 1.0f)},
        {EDebugView::Roughness, float3(0.3f, 0.3f, 0.3f)},
        {EDebugView::Metalness, float3(0.7f, 0.7f, 0.7f)},
        {EDebugView::VertexColor, float3(0.5f, 0.25f, 0.125f)},
        {EDebugView::Count, float3(1.0f, 0.0f, 1.0f)},
        {EDebugView(40), float3(1.0f, 0.0f, 1.0f)},
    };
    for (const auto& c : cases) {
        const std::vector<Rgba> pixels = render(uint32_t(c.view), 16, 16, 16, 16);
        uint32_t wrong = 0;
        for (const Rgba& p : pixels) wrong += near(p, c.expected) ? 0 : 1;
        EXPECT_EQ(wrong, 0u) << "view " << uint32_t(c.view) << ": first pixel " << int(pixels[0].r) << ","
                             << int(pixels[0].g) << "," << int(pixels[0].b);
    }
}

// Identities and the checker vary over the plane: one meshlet, its two
// triangles apart, both checker shades.
TEST_F(DebugPassTest, IdentitiesAndCheckerVary) {
    build_plane(16, 16);
    auto colours = [](const std::vector<Rgba>& pixels) {
        std::set<uint32_t> set;
        for (const Rgba& p : pixels) set.insert(p.r | p.g << 8 | p.b << 16);
        return set;
    };
    const std::set<uint32_t> meshlet = colours(render(uint32_t(EDebugView::Meshlet), 16, 16, 16, 16));
    EXPECT_EQ(meshlet.size(), 1u);
    EXPECT_EQ(meshlet.count(0u), 0u);
    EXPECT_EQ(colours(render(uint32_t(EDebugView::Triangle), 16, 16, 16, 16)).size(), 2u);
    const std::set<uint32_t> checker = colours(render(uint32_t(EDebugView::UVChecker), 16, 16, 16, 16));
    EXPECT_EQ(checker.size(), 2u);
}

// The clear covers the whole target, the draw only the camera's viewport.
TEST_F(DebugPassTest, ClearsTheTargetAndDrawsTheViewport) {
    build_plane(12, 8);
    const std::vector<Rgba> pixels = render(uint32_t(EDebugView::Albedo), 12, 8, 20, 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 20; ++x) {
            const bool inside = x < 12 && y < 8;
            const Rgba p = pixels[y * 20 + x];
            EXPECT_TRUE(near(p, inside ? float3(0.2f, 0.4f, 0.6f) : float3(0, 0, 0))) << x << "," << y;
        }
}

// No culling: the back of a single-sided surface shows as its front does.
TEST_F(DebugPassTest, BackFacesAreDrawn) {
    build_plane(16, 16, -3.0f);
    for (const Rgba& p : render(uint32_t(EDebugView::Albedo), 16, 16, 16, 16))
        ASSERT_TRUE(near(p, float3(0.2f, 0.4f, 0.6f)));
}

TEST_F(DebugPassTest, SceneWithoutInstancesIsOpaqueBlack) {
    build(float3(0.0f, 3.0f, 0.0f), float3(0.0f, -1.0f, 0.0001f), 12, 8);
    ASSERT_EQ(mScene.instance_count(), 0u);
    for (const Rgba& p : render(uint32_t(EDebugView::Albedo), 12, 8, 20, 16)) ASSERT_TRUE(near(p, float3(0, 0, 0)));
}

}  // namespace
}  // namespace qel::test
