// First frames on the software device: the batch pass sorts the scene's
// meshlet instances into draws, the forward pass shades them at 1x and 4x
// multisampling, and the frame is checked against what the test computes on
// its own: silhouettes by casting the camera's rays at the analytic shapes,
// the directional light's shadow by casting rays from the ground towards the
// light, and the split-sum image-based lighting against a constant white
// environment. A frame that fails is written as PNG next to the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/math/half.h"
#include "core/math/matrix.h"
#include "core/math/quaternion.h"
#include "core/math/vector_math.h"
#include "core/string_cache.h"
#include "gpu/graphics_buffer_types.h"
#include "gpu/shader_library.h"
#include "processing/ibl_asset.h"
#include "processing/ibl_loader.h"
#include "processing/image_writer.h"
#include "processing/primitives.h"
#include "processing/sampler_loader.h"
#include "processing/texture_loader.h"
#include "processing/texture_processor.h"
#include "render/passes/batch_pass.h"
#include "render/passes/forward_pass.h"
#include "render/global_constants.h"
#include "render/global_resources.h"
#include "render/passes/depth_resolve_pass.h"
#include "render/passes/sky_pass.h"
#include "render/passes/fast_path_tracer_pass.h"
#include "render/passes/vg_pass.h"
#include "shaders/shared/gbuffer.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/rendering_scene.h"
#include "render/transient_pool.h"
#include "forward_frame_fixture.h"

namespace qel::test {
namespace {

class ForwardSamplesTest : public ForwardFrameTest, public ::testing::WithParamInterface<ESampleCount> {};

// A ground, a box and a sphere under a shadowing directional light and a dim
// constant sky, seen from a camera turned both ways (pitch and yaw): the
// background is the sky, and the silhouettes, the lit and the unlit face and
// the shadow fall where the test's rays say.
TEST_P(ForwardSamplesTest, SceneMatchesItsRays) {
    const float sky = 0.3125f;  // exact in the environment file and in halves
    add_constant_environment(sky);
    if (HasFatalFailure()) return;
    Analytic a;
    a.boxCentre = float3(-0.8f, 0.5f, 0.0f);
    a.boxHalf = 0.5f;
    a.sphereCentre = float3(1.0f, 0.6f, 0.3f);
    a.sphereRadius = 0.6f;
    const AssetRef grey = material("grey", float3(0.8f, 0.8f, 0.8f), 0.6f, 0.0f);
    const AssetRef ground = shape("ground", [](MeshAsset* m) { generate_plane_mesh(m, 8.0f, 8.0f); }, grey);
    const AssetRef box = shape("box", [](MeshAsset* m) { generate_box_mesh(m, 1.0f); }, grey);
    const AssetRef sphere = shape("sphere", [](MeshAsset* m) { generate_sphere_mesh(m, 0.6f, 64); },
                                  material("red", float3(0.9f, 0.2f, 0.1f), 0.4f, 0.0f));
    add_mesh_entity(*mInstance, ground, float3(0, 0, 0));
    add_mesh_entity(*mInstance, box, a.boxCentre);
    add_mesh_entity(*mInstance, sphere, a.sphereCentre);
    const float3 travel = normalize_float3(float3(0.6f, -1.0f, 0.5f));
    const float3 toLight = travel * -1.0f;
    add_directional_light(travel, 3.0f);
    const PinholeCamera camera = build(float3(1.2f, 3.4f, 5.0f), float3(-1.2f, -3.0f, -5.0f), 256, 256);

    const Frame frame = render(256, 256, GetParam(), float3(0.25f, 0.5f, 0.75f), 0, true);

    auto is_sky = [&](float3 c) {
        return std::fabs(c.x - sky) <= 0.02f * sky && std::fabs(c.y - sky) <= 0.02f * sky &&
               std::fabs(c.z - sky) <= 0.02f * sky;
    };
    uint32_t background = 0, objects = 0, wrongBackground = 0, undrawn = 0;
    std::vector<float> top, away, litGround, shadowGround;
    for (uint32_t y = 0; y < 256; ++y) {
        for (uint32_t x = 0; x < 256; ++x) {
            Hit hit;
            const int s = sure_shape(a, camera, x, y, 1.5f, &hit);
            const float3 c = frame.at(x, y);
            if (s == kNone) {
                ++background;
                wrongBackground += is_sky(c) ? 0 : 1;
                continue;
            }
            if (s < 0) continue;
            ++objects;
            undrawn += is_sky(c) ? 1 : 0;
            if (s == kBox && hit.normal.y > 0.5f) top.push_back(luminance(c));
            if (s == kBox && dot_float3(hit.normal, toLight) < -0.1f) away.push_back(luminance(c));
            if (s == kGround) {
                // The shadow as the test sees it, away from its edges.
                const int blocked = sure_shadow(a, camera, x, y, toLight);
                if (blocked >= 0) (blocked ? shadowGround : litGround).push_back(luminance(c));
            }
        }
    }
    auto mean = [](const std::vector<float>& v) {
        double s = 0;
        for (float f : v) s += f;
        return v.empty() ? 0.0 : s / v.size();
    };

    EXPECT_GT(background, 5000u);
    EXPECT_GT(objects, 20000u);
    EXPECT_EQ(wrongBackground, 0u) << "background pixels differ from the sky";
    EXPECT_EQ(undrawn, 0u) << "pixels the shapes cover show the sky";
    ASSERT_GT(top.size(), 100u);
    ASSERT_GT(away.size(), 100u);
    EXPECT_GT(mean(top), mean(away) + 0.3) << "the lit top face is not brighter than the unlit side";
    ASSERT_GT(shadowGround.size(), 300u);
    ASSERT_GT(litGround.size(), 3000u);
    // Every shadowed ground pixel is darker than every lit one: only the sky lights it.
    const float darkestLit = *std::min_element(litGround.begin(), litGround.end());
    const float brightestShadow = *std::max_element(shadowGround.begin(), shadowGround.end());
    EXPECT_LT(brightestShadow + 0.2f, darkestLit) << "the shadow is not where the test's rays put it";
    float brightest = 0;
    for (const float3& c : frame.color) brightest = std::max({brightest, c.x, c.y, c.z});
    EXPECT_LT(brightest, 20.0f) << "samples no geometry covered reached the frame";
    if (GetParam() != ESampleCount::One) {
        // Edges are partly covered: the coverage holds fractions there.
        const uint32_t partial = uint32_t(std::count_if(frame.coverage.begin(), frame.coverage.end(),
                                                        [](uint8_t c) { return c > 0 && c < 255; }));
        EXPECT_GT(partial, 200u);
    }
    if (HasFailure()) write_png_of(frame, "scene");
}

// Under a constant white environment of radiance L and no lights, a white
// Lambertian plane reflects L exactly (the split sum is exact there), and a
// rough white metal sphere reflects L everywhere across its face.
TEST_P(ForwardSamplesTest, WhiteFurnace) {
    // Exact in the environment file (RGBE), in halves and in the target's red
    // and green; the target's formats truncate, by at most 1.6% here.
    const float L = 1.515625f;
    add_constant_environment(L);
    if (HasFatalFailure()) return;
    const AssetRef plane =
        shape("plane", [](MeshAsset* m) { generate_plane_mesh(m, 8.0f, 8.0f); },
              material("white", float3(1, 1, 1), 0.5f, 0.0f));
    const AssetRef ball = shape("ball", [](MeshAsset* m) { generate_sphere_mesh(m, 1.0f, 64); },
                                material("metal", float3(1, 1, 1), 0.7f, 1.0f));
    add_mesh_entity(*mInstance, plane, float3(0, 0, 0));
    add_mesh_entity(*mInstance, ball, float3(0, 1.2f, 0));
    Analytic a;
    a.sphereCentre = float3(0, 1.2f, 0);
    a.sphereRadius = 1.0f;
    const PinholeCamera camera = build(float3(0.3f, 3.0f, 4.0f), float3(-0.3f, -2.2f, -4.0f), 256, 256);
    const Frame frame = render(256, 256, GetParam(), float3(0, 0, 0), 0, true);

    uint32_t planePixels = 0, ballPixels = 0, planeOff = 0, ballOff = 0, skyOff = 0;
    float lo = INFINITY, hi = 0;
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x) {
            const int s = sure_shape(a, camera, x, y, 1.5f, nullptr);
            const float3 c = frame.at(x, y);
            if (s == kNone)
                for (float v : {c.x, c.y, c.z}) skyOff += std::fabs(v - L) > 0.02f * L ? 1 : 0;
            if (s == kGround || s == kSphere) {
                for (float v : {c.x, c.y, c.z}) {
                    lo = s == kSphere ? std::min(lo, v) : lo;
                    hi = s == kSphere ? std::max(hi, v) : hi;
                    if (std::fabs(v - L) > 0.02f * L) (s == kSphere ? ballOff : planeOff) += 1;
                }
                (s == kSphere ? ballPixels : planePixels) += 1;
            }
        }
    EXPECT_GT(planePixels, 10000u);
    EXPECT_GT(ballPixels, 5000u);
    EXPECT_EQ(skyOff, 0u) << "sky channels off L by more than 2%";
    EXPECT_EQ(planeOff, 0u) << "plane channels off L by more than 2%";
    EXPECT_EQ(ballOff, 0u) << "sphere channels off L by more than 2%";
    EXPECT_LT(hi - lo, 0.02f * L) << "the metal sphere is not uniform: " << lo << " .. " << hi;
    if (HasFailure()) write_png_of(frame, "furnace");
}

// A mirror sphere under a smoothly varying environment turned a quarter turn
// shows, in every pixel, the environment in the reflected direction turned
// back; the sky around it shows the environment in the view direction.
TEST_P(ForwardSamplesTest, MirrorReflectsTheTurnedEnvironment) {
    auto radiance = [](float3 d) { return float3(0.5f + 0.4f * d.x, 0.5f + 0.4f * d.y, 0.5f + 0.4f * d.z); };
    add_environment(radiance, 90.0f);
    if (HasFatalFailure()) return;
    const AssetRef ball = shape("ball", [](MeshAsset* m) { generate_sphere_mesh(m, 1.0f, 96); },
                                material("mirror", float3(1, 1, 1), 0.0f, 1.0f));
    add_mesh_entity(*mInstance, ball, float3(0, 0, 0));
    Analytic a;
    a.hasGround = false;
    a.sphereRadius = 1.0f;
    const PinholeCamera camera = build(float3(0, 0, 4), float3(0, 0, -1), 128, 128);
    const Frame frame = render(128, 128, GetParam(), float3(0, 0, 0), 0, true);

    // The map turned by +90 degrees about +Y shows, towards d, what the file
    // holds towards d turned by -90 degrees.
    auto turned = [&](float3 d) { return radiance(float3(-d.z, d.y, d.x)); };
    uint32_t ballPixels = 0, skyPixels = 0, off = 0, wouldMatchUnturned = 0;
    for (uint32_t y = 0; y < 128; ++y)
        for (uint32_t x = 0; x < 128; ++x) {
            Hit hit;
            const int s = sure_shape(a, camera, x, y, 1.5f, &hit);
            if (s != kNone && s != kSphere) continue;
            const Ray r = camera.ray(x + 0.5f, y + 0.5f);
            float3 d = r.direction;
            if (s == kSphere) {
                // Grazing reflections sample a coarse, blurred neighbourhood: keep to the centre.
                if (dot_float3(hit.normal, r.direction) > -0.5f) continue;
                d = r.direction - hit.normal * (2.0f * dot_float3(hit.normal, r.direction));
                ++ballPixels;
            } else {
                ++skyPixels;
            }
            const float3 want = turned(d), got = frame.at(x, y), plain = radiance(d);
            for (float e : {std::fabs(got.x - want.x), std::fabs(got.y - want.y), std::fabs(got.z - want.z)})
                off += e > 0.05f ? 1 : 0;
            const float unturned = std::max({std::fabs(got.x - plain.x), std::fabs(got.z - plain.z)});
            wouldMatchUnturned += unturned < 0.05f ? 1 : 0;
        }
    EXPECT_GT(ballPixels, 1500u);
    EXPECT_GT(skyPixels, 3000u);
    EXPECT_EQ(off, 0u) << "pixels differ from the turned environment";
    EXPECT_LT(wouldMatchUnturned, (ballPixels + skyPixels) / 4) << "the turn is not seen";
    if (HasFailure()) write_png_of(frame, "mirror");
}

// Collapsing the triangles a view cannot see, and handing each triangle's
// visibility word from a first vertex of its own instead of the primitive
// index, change nothing the view shows: the same view drawn from the scene's
// own words, as where the view's copy would not fit one storage binding, is
// the same frame.
TEST_P(ForwardSamplesTest, CullingTrianglesTheViewCannotSeeChangesNoPixel) {
    add_constant_environment(0.3125f);
    if (HasFatalFailure()) return;
    const AssetRef grey = material("grey", float3(0.8f, 0.8f, 0.8f), 0.6f, 0.0f);
    const AssetRef both = material("both", float3(0.2f, 0.7f, 0.3f), 0.5f, 0.0f, EMaterialSidedness::Double);
    add_mesh_entity(*mInstance, shape("ground", [](MeshAsset* m) { generate_plane_mesh(m, 8.0f, 8.0f); }, grey),
                    float3(0, 0, 0));
    add_mesh_entity(*mInstance, shape("ball", [](MeshAsset* m) { generate_sphere_mesh(m, 0.6f, 48); }, grey),
                    float3(1.0f, 0.6f, 0.3f));
    // Half in view, and open: its inside shows through the cut.
    add_mesh_entity(*mInstance, shape("shell", [](MeshAsset* m) { generate_cylinder_mesh(m, 0.5f, 1.0f, 32); }, both),
                    float3(-2.6f, 0.5f, 0.0f));
    add_directional_light(normalize_float3(float3(0.6f, -1.0f, 0.5f)), 3.0f);
    build(float3(1.2f, 3.4f, 5.0f), float3(-1.2f, -3.0f, -5.0f), 96, 96);
    ASSERT_TRUE(mForward.culls_per_view(mScene.instance_count()));

    const Frame culled = render(96, 96, GetParam(), float3(0.25f, 0.5f, 0.75f), 0, true);
    const uint64_t limit = mForward.mMaxViewIndexBytes;
    mForward.mMaxViewIndexBytes = 0;
    const Frame whole = render(96, 96, GetParam(), float3(0.25f, 0.5f, 0.75f), 0, true);
    mForward.mMaxViewIndexBytes = limit;
    uint32_t differing = 0;
    for (uint32_t i = 0; i < culled.color.size(); ++i)
        differing += culled.color[i].x != whole.color[i].x || culled.color[i].y != whole.color[i].y ||
                     culled.color[i].z != whole.color[i].z;
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(culled.coverage, whole.coverage);
}

INSTANTIATE_TEST_SUITE_P(Samples, ForwardSamplesTest, ::testing::Values(ESampleCount::One, ESampleCount::Four),
                         [](const ::testing::TestParamInfo<ESampleCount>& info) {
                             return info.param == ESampleCount::One ? std::string("x1") : std::string("x4");
                         });

// The visibility pass (the fast path tracer's rasterisation) over a plane
// seen from above, 1x and 4x with the resolve: covered pixels name a meshlet
// instance and hold the material's albedo, roughness and metalness and the
// plane's normal in G-buffer 0 as shaders/shared/gbuffer.h encodes them (and
// no emission in G-buffer 1); pixels without geometry hold the empty pattern
// in every target, whatever the targets held before.
TEST_F(ForwardFrameTest, VisibilityTargetsHoldTheSurfaceAndTheEmptyPattern) {
    VGPass visibility(mAlloc);
    ASSERT_TRUE(visibility.init(device()));
    const AssetRef plane = shape("plane", [](MeshAsset* m) { generate_plane_mesh(m, 2.0f, 2.0f); },
                                 material("surface", float3(0.8f, 0.4f, 0.2f), 0.6f, 0.25f));
    add_mesh_entity(*mInstance, plane, float3(0, 0, 0));
    const uint32_t size = 16;
    build(float3(0, 3, 0), float3(0, -1, 0.001f), size, size);
    for (ESampleCount samples : {ESampleCount::One, ESampleCount::Four}) {
        const bool msaa = samples != ESampleCount::One;
        const ETextureFlags uav = msaa ? ETextureFlags::None : ETextureFlags::UAV;
        RenderTexture* vis = make_target(size, size, samples, uav, ETextureFormat::R32_UInt, "visibility");
        RenderTexture* g0 = make_target(size, size, samples, uav, ETextureFormat::RG32_UInt, "gbuffer0");
        RenderTexture* g1 = make_target(size, size, samples, uav, ETextureFormat::R32_UInt, "gbuffer1");
        RenderTexture* depth = make_target(size, size, samples, ETextureFlags::None, ETextureFormat::D32_Float, "depth");
        RenderTexture* resolved =
            msaa ? make_target(size, size, ESampleCount::One, ETextureFlags::UAV, ETextureFormat::RG32_UInt, "resolved")
                 : nullptr;
        RenderTexture* coverage =
            msaa ? make_target(size, size, ESampleCount::One, ETextureFlags::UAV, ETextureFormat::RG8, "coverage") : nullptr;
        GlobalConstants g;
        g.cameraIndex = mScene.cameras().count();
        g.instanceCount = mScene.instance_count();
        g.renderWidth = g.renderHeight = float(size);
        backend::set_constant_buffer_data(mGlobals.mGlobalConstants, &g, sizeof(g));
        TransientHandle arguments = mPool.acquire_buffer(64, 4, uint32_t(EGraphicsBufferFlags::Indirect), 0);
        TransientHandle indirection =
            mPool.acquire_buffer(BatchPass::indirection_bytes(mScene.instance_count()), 4, 0, 0);
        backend::reset_command_buffer(mCmd);
        backend::cmdb_upload_constant_buffer(mCmd, mGlobals.mGlobalConstants);
        mScene.cameras().upload_main_camera(mCmd);
        // Stale contents the pass must not leave behind.
        const float4 stale(5.0f, 5.0f, 5.0f, 5.0f);
        for (RenderTexture* t : {vis, g0, g1}) backend::cmdb_clear_render_texture(mCmd, t, &stale);
        if (msaa) backend::cmdb_clear_render_texture(mCmd, resolved, &stale);
        mBatch.execute({&mScene, &mGlobals, &mPool, mCmd, arguments.buffer(), indirection.buffer()});
        ASSERT_TRUE(visibility.execute({&mScene, &mGlobals, size, size, mCmd, arguments.buffer(), indirection.buffer(),
                                        vis, g0, g1, depth}));
        if (msaa) {
            ASSERT_TRUE(visibility.resolve({size, size, 4, mCmd, g0, depth, resolved, coverage}));
        }
        GraphicsBuffer* visBytes = readback(size * size * 4);
        GraphicsBuffer* g0Bytes = readback(size * size * 8);
        GraphicsBuffer* g1Bytes = readback(size * size * 4);
        if (!msaa) {
            backend::cmdb_copy_texture_to_buffer(mCmd, vis, 0, visBytes, 0);
            backend::cmdb_copy_texture_to_buffer(mCmd, g1, 0, g1Bytes, 0);
        }
        backend::cmdb_copy_texture_to_buffer(mCmd, msaa ? resolved : g0, 0, g0Bytes, 0);
        backend::close_command_buffer(mCmd);
        backend::submit_command_buffer(queue(), mCmd);
        backend::wait_command_queue(queue());
        mPool.release(arguments);
        mPool.release(indirection);

        const uint32_t* v = static_cast<const uint32_t*>(backend::map_buffer(visBytes));
        const uint32_t* w0 = static_cast<const uint32_t*>(backend::map_buffer(g0Bytes));
        const uint32_t* w1 = static_cast<const uint32_t*>(backend::map_buffer(g1Bytes));
        const char* label = msaa ? "4x" : "1x";
        // The centre shows the plane, a corner the background.
        const uint32_t centre = (size / 2) * size + size / 2, corner = 0;
        const uint32_t x = w0[2 * centre], y = w0[2 * centre + 1];
        EXPECT_EQ(x & 0xFFu, 204u) << label;  // albedo as the material record holds it (x 255, truncated)
        EXPECT_EQ((x >> 8) & 0xFFu, 102u) << label;
        EXPECT_EQ((x >> 16) & 0xFFu, 51u) << label;
        EXPECT_EQ(x >> 24, 63u) << label;   // metalness
        EXPECT_EQ(y >> 24, 153u) << label;  // roughness
        // +Y folds to the octahedral square's centre.
        EXPECT_NEAR(float(y & kGBufferNormalMax) / kGBufferNormalMax, 0.5f, 1e-3f) << label;
        EXPECT_NEAR(float((y >> kGBufferNormalBits) & kGBufferNormalMax) / kGBufferNormalMax, 1.0f, 1e-3f) << label;
        EXPECT_EQ(w0[2 * corner], kGBufferEmpty) << label;
        EXPECT_EQ(w0[2 * corner + 1], kGBufferEmpty) << label;
        if (!msaa) {
            EXPECT_LT(v[centre] >> kVBufferTriangleBits, mScene.instance_count());
            EXPECT_EQ(w1[centre], 0u);
            EXPECT_EQ(v[corner], kVBufferEmpty);
            EXPECT_EQ(w1[corner], kGBufferEmpty);
        }
        for (GraphicsBuffer* b : {visBytes, g0Bytes, g1Bytes}) {
            backend::unmap_buffer(b);
            backend::destroy_graphics_buffer(b);
        }
        for (RenderTexture* t : {vis, g0, g1, depth, resolved, coverage})
            if (t) backend::destroy_render_texture(t);
    }
    visibility.release();
}


// The fast path tracer's noise view over a flat colour: covered pixels
// (depth above 0, the reversed far plane) show the ramp's settled end, blue; the rest stay black.
TEST_F(ForwardFrameTest, VarianceHeatmapOfAFlatColourIsSettled) {
    FastPathTracerPass tracer(mAlloc);
    ASSERT_TRUE(tracer.init(device()));
    const uint32_t size = 16;
    build(float3(0, 3, 0), float3(0, -1, 0.001f), size, size);
    RenderTexture* color = make_target(size, size, ESampleCount::One, ETextureFlags::UAV, ETextureFormat::RG11B10_Float,
                                       "colour");
    RenderTexture* depth = make_target(size, size, ESampleCount::One, ETextureFlags::None, ETextureFormat::D32_Float,
                                       "depth");
    GlobalConstants g;
    g.cameraIndex = mScene.cameras().count();
    backend::set_constant_buffer_data(mGlobals.mGlobalConstants, &g, sizeof(g));
    backend::reset_command_buffer(mCmd);
    backend::cmdb_upload_constant_buffer(mCmd, mGlobals.mGlobalConstants);
    mScene.cameras().upload_main_camera(mCmd);
    const float4 grey(0.5f, 0.5f, 0.5f, 1.0f);
    backend::cmdb_clear_render_texture(mCmd, color, &grey);
    backend::cmdb_clear_depth(mCmd, depth, 0.5f);
    FastPathTracerArgs args;
    args.pool = &mPool;
    args.scene = &mScene;
    args.globals = &mGlobals;
    args.cmd = mCmd;
    args.width = args.height = size;
    args.color = color;
    args.depth = depth;
    ASSERT_TRUE(tracer.draw_variance_heatmap(args));
    GraphicsBuffer* bytes = readback(size * size * 4);
    backend::cmdb_copy_texture_to_buffer(mCmd, color, 0, bytes, 0);
    backend::close_command_buffer(mCmd);
    backend::submit_command_buffer(queue(), mCmd);
    backend::wait_command_queue(queue());
    const uint32_t* packed = static_cast<const uint32_t*>(backend::map_buffer(bytes));
    uint32_t blue = 0;
    for (uint32_t i = 0; i < size * size; ++i)
        blue += (packed[i] & 0x3FFFFFu) == 0 && small_float(packed[i] >> 22, 5) == 1.0f ? 1 : 0;
    backend::unmap_buffer(bytes);
    EXPECT_EQ(blue, size * size);
    backend::destroy_graphics_buffer(bytes);
    backend::destroy_render_texture(color);
    backend::destroy_render_texture(depth);
    tracer.release();
}


// Views of one pixel and of odd sizes are covered to their last row and column.
TEST_F(ForwardFrameTest, OddViewsAreCoveredToTheirEdges) {
    const AssetRef plane = shape("plane", [](MeshAsset* m) { generate_plane_mesh(m, 8.0f, 8.0f); },
                                 material("white", float3(1, 1, 1), 0.5f, 0.0f));
    add_mesh_entity(*mInstance, plane, float3(0, 0, 0));
    add_directional_light(float3(0, -1, 0), 2.0f);
    const float3 clear(0.25f, 0.5f, 0.75f);
    for (uint2 size : {uint2{1, 1}, uint2{17, 9}, uint2{9, 17}}) {
        build(float3(0, 2, 0), float3(0, -1, 0.001f), size.x, size.y);
        // 2x and 8x modes run on 4x targets.
        for (uint32_t requested : {1u, 2u, 4u, 8u}) {
            const Frame frame = render(size.x, size.y, requested == 1 ? ESampleCount::One : ESampleCount::Four, clear, -1);
            for (uint32_t y = 0; y < size.y; ++y)
                for (uint32_t x = 0; x < size.x; ++x) {
                    const float3 c = frame.at(x, y);
                    EXPECT_GT(c.x, 0.1f) << size.x << "x" << size.y << " pixel " << x << "," << y;
                    EXPECT_FALSE(c.z == clear.z && c.x == clear.x);
                    if (!frame.coverage.empty()) {
                        EXPECT_EQ(frame.coverage[y * size.x + x], 255u);
                    }
                }
        }
        mScene.clear();
    }
}

// Punctual lights over a rough white plane seen from straight above: under
// the light the plane reflects (1 - F0 + F0 / 4) / pi of the irradiance
// I / h^2 (the Lambert part and the GGX lobe at normal incidence, alpha 1);
// the range window, the spot cone and the area light (lit as a point at its
// position, its record has no extent) shape it as their formulas say.
TEST_F(ForwardFrameTest, PunctualLightsFollowTheirFalloff) {
    const AssetRef plane = shape("plane", [](MeshAsset* m) { generate_plane_mesh(m, 8.0f, 8.0f); },
                                 material("white", float3(1, 1, 1), 1.0f, 0.0f));
    add_mesh_entity(*mInstance, plane, float3(0, 0, 0));
    const float kI = 4.0f, kH = 2.0f;
    const float below = (1.0f - 0.04f + 0.04f / 4.0f) / 3.14159265f * kI / (kH * kH);
    const float window = std::pow(1.0f - std::pow(kH / 2.5f, 4.0f), 2.0f);
    struct Case {
        const char* name;
        ELightType type;
        float range;
        float centre;   // expected radiance under the light
        float outside;  // expected radiance 1.6 to the side (beyond a 30-degree cone)
    };
    const float sideCos = kH / std::sqrt(kH * kH + 1.6f * 1.6f);
    const float side = below * sideCos * sideCos * sideCos;  // cos / d^2 relative to below, roughly
    const Case cases[] = {
        {"point", ELightType::Point, 0.0f, below, side},
        {"point with range", ELightType::Point, 2.5f, below * window, 0.0f},
        {"spot", ELightType::Spot, 0.0f, below, 0.0f},
        {"area", ELightType::Area, 0.0f, below, side},
    };
    for (const Case& c : cases) {
        mInstance->lights.clear();
        LightEntity* light = mAlloc->make_new<LightEntity>();
        light->asset.type = c.type;
        light->asset.intensity = kI;
        light->asset.shadow = true;
        if (c.type == ELightType::Spot) {
            light->asset.data.spot.position = float3(0, kH, 0);
            light->asset.data.spot.direction = float3(0, -1, 0);
            light->asset.data.spot.outerAngle = 30.0f;
            light->asset.data.spot.innerAngle = 20.0f;
        } else if (c.type == ELightType::Area) {
            light->asset.data.area.position = float3(0, kH, 0);
        } else {
            light->asset.data.point.position = float3(0, kH, 0);
            light->asset.data.point.range = c.range;
        }
        ASSERT_TRUE(mInstance->add_light(light));
        const PinholeCamera camera = build(float3(0, 3, 0), float3(0, -1, 0.001f), 64, 64);
        const Frame frame = render(64, 64, ESampleCount::One, float3(0, 0, 0), -1);
        const float3 centre = frame.at(32, 32);  // the pixel whose corner is straight below
        EXPECT_NEAR(centre.y, c.centre, 0.04f * c.centre + 1e-3f) << c.name;
        // The pixel over (1.6, 0, 0): the image's right is +x.
        const uint32_t px = uint32_t((1.6f / 3.0f / camera.tanHalf * 0.5f + 0.5f) * 64.0f);
        const float3 off = frame.at(px, 32);
        if (c.outside == 0.0f) EXPECT_EQ(off.y, 0.0f) << c.name;
        else EXPECT_NEAR(off.y, c.outside, 0.15f * c.outside) << c.name;
        mInstance->lights.clear();
        mAlloc->make_delete(light);
        mScene.clear();
    }
    EXPECT_TRUE(log().contains("Rendering Scene: Light type not supported."));
}

// A material whose texture files are missing is reported once per file and
// drawn as the same material without them: no slot holds the white
// placeholder, which as a normal map would bend every normal.
TEST_F(ForwardFrameTest, MissingTexturesDrawAsIfTheMaterialHadNone) {
    MaterialAsset plain;
    plain.albedoColor = float4(0.5f, 0.4f, 0.3f, 1.0f);
    plain.perceptualRoughness = 0.4f;
    plain.metalness = 0.2f;
    MaterialAsset textured = plain;
    const char* files[4] = {"missing_albedo.png", "missing_normal.png", "missing_arm.png", "missing_emission.png"};
    AssetRef* slots[4] = {&textured.albedoTexture, &textured.normalTexture, &textured.armTexture,
                          &textured.emissionTexture};
    for (int i = 0; i < 4; ++i) {
        *slots[i] = Singleton<AssetDB>::get()->acquire(files[i], EAssetType::Texture, kNoAssetVariant, AssetParams{},
                                                        0, true);
        mRefs.push_back(*slots[i]);
    }
    const auto sphere = [](MeshAsset* mesh) { generate_sphere_mesh(mesh, 1.0f, 24); };
    const AssetRef plainBall = shape("plain_ball", sphere, mAssets->material("plain", plain));
    const AssetRef texturedBall = shape("textured_ball", sphere, mAssets->material("textured", textured));
    MeshInstanceEntity* ball = add_mesh_entity(*mInstance, plainBall, float3(0, 0, 0));
    add_directional_light(float3(-0.5f, -1, -0.7f), 2.0f);
    build(float3(0, 0, 3), float3(0, 0, -1), 32, 32);
    const Frame expected = render(32, 32, ESampleCount::One, float3(0, 0, 0), -1);

    ball->mesh = texturedBall;
    build(float3(0, 0, 3), float3(0, 0, -1), 32, 32);
    EXPECT_EQ(mScene.textures().texture_count(), 0u);
    const Frame frame = render(32, 32, ESampleCount::One, float3(0, 0, 0), -1);
    for (const char* file : files) EXPECT_EQ(log().count_containing(std::string("Failed to load texture: ") + file), 1u);
    uint32_t lit = 0, differing = 0;
    for (uint32_t i = 0; i < frame.color.size(); ++i) {
        lit += luminance(expected.color[i]) > 0.05f;
        const float3 a = frame.color[i], b = expected.color[i];
        differing += a.x != b.x || a.y != b.y || a.z != b.z;
    }
    EXPECT_GT(lit, 100u);
    EXPECT_EQ(differing, 0u);
    write_png_of(expected, "without_textures");
    write_png_of(frame, "missing_textures");
}

// A scene without instances: the depth is cleared and the colour left as it was.
TEST_F(ForwardFrameTest, EmptySceneLeavesTheColour) {
    build(float3(0, 0, 3), float3(0, 0, -1), 16, 16);
    const float3 clear(0.25f, 0.5f, 0.75f);
    const Frame frame = render(16, 16, ESampleCount::One, clear, -1);
    for (const float3& c : frame.color) {
        ASSERT_EQ(c.x, clear.x);
        ASSERT_EQ(c.z, clear.z);
    }
}

// The batch pass puts every instance in exactly one draw of its kind, for
// counts that fill one group, spill into a second and leave groups partial.
TEST_F(ForwardFrameTest, BatchesHoldEveryInstanceOnce) {
    const AssetRef kinds[4] = {
        material("plain", float3(1, 1, 1), 0.5f, 0.0f),
        material("two_sided", float3(1, 1, 1), 0.5f, 0.0f, EMaterialSidedness::Double),
        material("clipped", float3(1, 1, 1), 0.5f, 0.0f, EMaterialSidedness::Single, EMaterialClipping::On),
        material("both", float3(1, 1, 1), 0.5f, 0.0f, EMaterialSidedness::Double, EMaterialClipping::On)};
    AssetRef boxes[4];
    for (uint32_t k = 0; k < 4; ++k) {
        const std::string name = "box" + std::to_string(k);
        boxes[k] = shape(name.c_str(), [](MeshAsset* m) { generate_box_mesh(m, 0.1f); }, kinds[k]);
    }
    uint32_t placed = 0;
    for (uint32_t n : {1u, 32u, 33u, 70u}) {
        for (; placed < n; ++placed)
            add_mesh_entity(*mInstance, boxes[(placed * 7 + placed / 3) % 4], float3(float(placed), 0, 0));
        build(float3(0, 0, 3), float3(0, 0, -1), 8, 8);
        ASSERT_EQ(mScene.instance_count(), n);
        std::vector<uint32_t> expected[4];
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t flags = mScene.instances()[i].flags;
            expected[(flags & kGpuInstanceDoubleSided ? 1 : 0) | (flags & kGpuInstanceClipped ? 2 : 0)].push_back(i);
        }

        GlobalConstants g;
        g.instanceCount = n;
        backend::set_constant_buffer_data(mGlobals.mGlobalConstants, &g, sizeof(g));
        TransientHandle args = mPool.acquire_buffer(64, 4, uint32_t(EGraphicsBufferFlags::Indirect), 0);
        TransientHandle order = mPool.acquire_buffer(BatchPass::indirection_bytes(n), 4, 0, 0);
        GraphicsBuffer* out = readback(64 + BatchPass::indirection_bytes(n));
        backend::reset_command_buffer(mCmd);
        backend::cmdb_upload_constant_buffer(mCmd, mGlobals.mGlobalConstants);
        mBatch.execute({&mScene, &mGlobals, &mPool, mCmd, args.buffer(), order.buffer()});
        backend::cmdb_copy_buffer(mCmd, args.buffer(), 0, out, 0, 64);
        backend::cmdb_copy_buffer(mCmd, order.buffer(), 0, out, 64, BatchPass::indirection_bytes(n));
        backend::close_command_buffer(mCmd);
        backend::submit_command_buffer(queue(), mCmd);
        backend::wait_command_queue(queue());
        std::vector<uint32_t> words(16 + n + 4);
        std::memcpy(words.data(), backend::map_buffer(out), words.size() * 4);
        backend::unmap_buffer(out);
        backend::destroy_graphics_buffer(out);
        mPool.release(args);
        mPool.release(order);

        uint32_t base = 0;
        for (uint32_t b = 0; b < 4; ++b) {
            EXPECT_EQ(words[4 * b], 192u) << n << " batch " << b;
            EXPECT_EQ(words[4 * b + 1], expected[b].size()) << n << " batch " << b;
            EXPECT_EQ(words[4 * b + 2], 0u);
            EXPECT_EQ(words[4 * b + 3], base) << n << " batch " << b;
            EXPECT_EQ(words[16 + n + b], base);
            std::vector<uint32_t> got(words.begin() + 16 + base, words.begin() + 16 + base + expected[b].size());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected[b]) << n << " batch " << b;
            base += expected[b].size();
        }
        mScene.clear();
    }
}

// Each batch becomes indexed draws over the view's copy of the meshlet words.
// Slots in a row whose meshlets follow each other in one entity and material
// share a draw, which may run past a partial meshlet only at its end; a
// dynamic mesh draws only its active triangles, and nothing past them. In the
// view's copy, a triangle the camera cannot see (facing away where back faces
// are culled, or wholly off one side of the view) is collapsed to a point;
// every other one keeps its corners, its first one as a vertex of its own
// past the scene's, which carries the triangle's visibility word.
TEST_F(ForwardFrameTest, DrawListMergesFollowingMeshletsOfOneEntityAndStopsAtTheActiveTriangles) {
    const AssetRef plain = material("plain", float3(1, 1, 1), 0.5f, 0.0f);
    const AssetRef other = material("other", float3(1, 0, 0), 0.5f, 0.0f);
    const AssetRef both = material("both", float3(1, 1, 1), 0.5f, 0.0f, EMaterialSidedness::Double);
    const AssetRef ball = shape("ball", [](MeshAsset* m) { generate_sphere_mesh(m, 0.5f, 48); }, plain);
    const AssetRef redBall = shape("red ball", [](MeshAsset* m) { generate_sphere_mesh(m, 0.5f, 48); }, other);
    const AssetRef sheet = shape("sheet", [](MeshAsset* m) { generate_sphere_mesh(m, 0.5f, 20); }, both);
    add_mesh_entity(*mInstance, ball, float3(0, 0, 0));
    add_mesh_entity(*mInstance, ball, float3(2, 0, 0));  // the same meshlets, another entity
    add_mesh_entity(*mInstance, redBall, float3(4, 0, 0));
    add_mesh_entity(*mInstance, sheet, float3(6, 0, 0));
    add_dynamic_entity(*mInstance, 300, 150);  // three meshlets: 64, 64 and 22 triangles
    build(float3(0, 0, 3), float3(0, 0, -1), 8, 8);
    const uint32_t n = mScene.instance_count();
    const uint32_t dynamicEntity = 4;
    mScene.set_active_triangles(dynamicEntity, 100);

    GlobalConstants g;
    g.instanceCount = n;
    backend::set_constant_buffer_data(mGlobals.mGlobalConstants, &g, sizeof(g));
    TransientHandle args = mPool.acquire_buffer(64, 4, uint32_t(EGraphicsBufferFlags::Indirect), 0);
    TransientHandle order = mPool.acquire_buffer(BatchPass::indirection_bytes(n), 4, 0, 0);
    const uint64_t listBytes = ForwardPass::draw_list_bytes(n);
    const uint64_t indexBytes = ForwardPass::view_indices_bytes(n);
    TransientHandle commands = mPool.acquire_buffer(listBytes, 4, uint32_t(EGraphicsBufferFlags::Indirect), 0);
    TransientHandle indices = mPool.acquire_buffer(indexBytes, 4, uint32_t(EGraphicsBufferFlags::Index), 0);
    GraphicsBuffer* out = readback(64 + BatchPass::indirection_bytes(n) + listBytes + indexBytes);
    backend::reset_command_buffer(mCmd);
    mScene.upload_entities(mCmd);
    mScene.cameras().upload_main_camera(mCmd);
    backend::cmdb_upload_constant_buffer(mCmd, mGlobals.mGlobalConstants);
    ASSERT_TRUE(mBatch.execute({&mScene, &mGlobals, &mPool, mCmd, args.buffer(), order.buffer()}));
    ForwardPassArgs forward{&mScene, &mGlobals, 8, 8, mCmd, args.buffer(), order.buffer(), nullptr, nullptr, &mPool};
    mForward.record_draw_list(forward, commands.buffer(), indices.buffer());
    const uint64_t listAt = 64 + BatchPass::indirection_bytes(n);
    backend::cmdb_copy_buffer(mCmd, args.buffer(), 0, out, 0, 64);
    backend::cmdb_copy_buffer(mCmd, order.buffer(), 0, out, 64, BatchPass::indirection_bytes(n));
    backend::cmdb_copy_buffer(mCmd, commands.buffer(), 0, out, listAt, listBytes);
    backend::cmdb_copy_buffer(mCmd, indices.buffer(), 0, out, listAt + listBytes, indexBytes);
    backend::close_command_buffer(mCmd);
    backend::submit_command_buffer(queue(), mCmd);
    backend::wait_command_queue(queue());
    std::vector<uint32_t> words((listAt + listBytes + indexBytes) / 4);
    std::memcpy(words.data(), backend::map_buffer(out), words.size() * 4);
    backend::unmap_buffer(out);
    backend::destroy_graphics_buffer(out);
    for (TransientHandle* h : {&args, &order, &commands, &indices}) mPool.release(*h);

    const uint32_t* arguments = words.data();
    const uint32_t* indirection = words.data() + 16;
    const uint32_t* list = indirection + BatchPass::indirection_bytes(n) / 4;
    const uint32_t* counts = list + ForwardPass::draw_counts_offset(n) / 4;
    const uint32_t* viewIndices = list + listBytes / 4;
    const GpuEntity& dynamicRecord = mScene.entities()[dynamicEntity];
    auto triangles_of = [&](uint32_t instance) {
        if (mScene.instances()[instance].entityIndex != dynamicEntity) return 64u;
        const uint32_t first = (instance - dynamicRecord.firstInstance) * 64;
        return first < 100 ? std::min(100u - first, 64u) : 0u;
    };
    uint32_t draws = 0, drawnSlots = 0;
    for (uint32_t b = 0; b < 4; ++b) {
        const uint32_t base = indirection[n + b], slots = arguments[4 * b + 1];
        std::vector<uint32_t> drawn(slots, 0);  // triangles each slot of the batch got
        for (uint32_t d = 0; d < counts[b]; ++d) {
            const uint32_t* draw = &list[5 * (b * n + d)];
            const uint32_t first = draw[4];
            ASSERT_GE(first, base);
            ASSERT_GT(draw[0], 0u);
            EXPECT_EQ(draw[1], 1u);
            EXPECT_EQ(draw[3], 0u);
            const GpuInstance& head = mScene.instances()[indirection[first]];
            EXPECT_EQ(draw[2], 192 * first) << "batch " << b << " draw " << d;
            const uint32_t meshlets = (draw[0] + 191) / 192;
            for (uint32_t k = 0; k < meshlets; ++k) {
                const uint32_t slot = first + k;
                ASSERT_LT(slot - base, slots);
                const GpuInstance& instance = mScene.instances()[indirection[slot]];
                EXPECT_EQ(instance.entityIndex, head.entityIndex) << slot;
                EXPECT_EQ(instance.materialIndex, head.materialIndex) << slot;
                EXPECT_EQ(instance.meshletIndex, head.meshletIndex + k) << slot;
                const uint32_t got = k + 1 < meshlets ? 64u : (draw[0] - 192 * k) / 3;
                if (k + 1 < meshlets) {
                    EXPECT_EQ(triangles_of(indirection[slot]), 64u) << slot;
                }
                EXPECT_EQ(drawn[slot - base], 0u) << "slot " << slot << " drawn twice";
                drawn[slot - base] = got;
            }
            // A draw ends where the next slot could not follow it.
            const uint32_t next = first + meshlets;
            if (next - base < slots && meshlets < 64) {
                const GpuInstance& last = mScene.instances()[indirection[next - 1]];
                const GpuInstance& after = mScene.instances()[indirection[next]];
                const bool follows = after.entityIndex == last.entityIndex && after.materialIndex == last.materialIndex &&
                                     after.meshletIndex == last.meshletIndex + 1 && after.meshletIndex % 64 != 0 &&
                                     triangles_of(indirection[next - 1]) == 64 && triangles_of(indirection[next]) > 0;
                EXPECT_FALSE(follows) << "draw " << d << " of batch " << b << " stops early";
            }
            ++draws;
        }
        for (uint32_t k = 0; k < slots; ++k)
            EXPECT_EQ(drawn[k], triangles_of(indirection[base + k])) << "batch " << b << " slot " << base + k;
        drawnSlots += slots;
    }
    // The view's indices, against the camera as this test sees it: the eye at
    // (0, 0, 3) and the camera's own view-projection for the sides of the view.
    const GpuCamera& camera = mScene.cameras().get(kMainCamera);
    const float3 eye(0, 0, 3);
    uint32_t collapsed = 0, kept = 0;  // of the ball in the middle of the view
    for (uint32_t slot = 0; slot < n; ++slot) {
        const uint32_t instanceIndex = indirection[slot];
        const GpuInstance& instance = mScene.instances()[instanceIndex];
        if (instance.entityIndex == dynamicEntity) continue;  // no corners were handed over
        const GpuEntity& entity = mScene.entities()[instance.entityIndex];
        const bool doubleSided = (instance.flags & kGpuInstanceDoubleSided) != 0;
        for (uint32_t t = 0; t < triangles_of(instanceIndex); ++t) {
            const uint32_t* original = &mScene.meshlet_words()[192 * instance.meshletIndex + 3 * t];
            const uint32_t* got = &viewIndices[192 * slot + 3 * t];
            // The first corner is the triangle's own vertex, past the scene's.
            const uint32_t own = mScene.vertex_count() + 64 * slot + t;
            const bool centre = instance.entityIndex == 0;
            if (got[0] == own && got[1] == original[1] && got[2] == original[2]) {
                kept += centre ? 1 : 0;
                continue;
            }
            ASSERT_TRUE(got[0] == own && got[1] == own && got[2] == own) << slot << " " << t;
            collapsed += centre ? 1 : 0;
            float3 p[3];
            float4 clip[3];
            for (int k = 0; k < 3; ++k) {
                const float3 local = mScene.vertices()[original[k]].position;
                const float4 world = mul_float4_float4x4(float4(local.x, local.y, local.z, 1.0f), entity.world);
                p[k] = float3(world.x, world.y, world.z);
                clip[k] = mul_float4_float4x4(float4(p[k].x - camera.position.x, p[k].y - camera.position.y,
                                                     p[k].z - camera.position.z, 1.0f),
                                              camera.viewProjection);
            }
            const float3 face = cross_float3(p[1] - p[0], p[2] - p[0]);
            const bool facingAway = dot_float3(face, p[0] - eye) > 0.0f;
            bool offOneSide = false;
            for (int axis = 0; axis < 2; ++axis)
                for (float sign : {-1.0f, 1.0f}) {
                    bool all = true;
                    for (const float4& c : clip) all = all && sign * (axis == 0 ? c.x : c.y) > c.w;
                    offOneSide = offOneSide || all;
                }
            EXPECT_TRUE((facingAway && !doubleSided) || offOneSide) << "slot " << slot << " triangle " << t;
        }
    }
    // Seen from the front, about half of a closed ball faces away.
    EXPECT_GT(collapsed * 3, kept) << collapsed << " collapsed, " << kept << " kept";
    EXPECT_GT(kept * 3, collapsed) << collapsed << " collapsed, " << kept << " kept";
    // The balls' meshlets come in runs: far fewer draws than meshlets.
    EXPECT_LT(draws * 4, drawnSlots) << draws << " draws for " << drawnSlots << " meshlets";
    mScene.clear();
}

}  // namespace
}  // namespace qel::test
