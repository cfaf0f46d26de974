// The sky pass and the depth programs on the software device: the sky shows
// the environment's radiance in each pixel's view direction, only where the
// depth is still at the far plane and only inside the camera's viewport; the
// depth-write program copies a float image into depth; the depth resolve
// keeps the farthest sample of each pixel; the composite and the grading
// program that work out the sky themselves give what the sky pass with the
// background composite gives.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "../../processing/gpu/env_map_reference.h"
#include "core/math/half.h"
#include "core/math/matrix.h"
#include "core/math/quaternion.h"
#include "gpu/graphics_pipeline_desc.h"
#include "post_fixture.h"
#include "processing/pipeline_release.h"
#include "render/scene/gpu_env_map.h"
#include "processing/vertex_packing.h"
#include "render/passes/depth_resolve_pass.h"
#include "render/passes/light_field_composite_pass.h"
#include "render/passes/post_process_pass.h"
#include "render/passes/pass_programs.h"
#include "render/passes/sky_pass.h"

namespace qel::test {
namespace {

// Slots of tests/render/shaders/manifest.txt used here.
constexpr uint32_t kSampleDepthProgram = 10;
constexpr uint32_t kDepthToBufferProgram = 11;

class SkyPassTest : public PostFixture {
protected:
    void SetUp() override {
        PostFixture::SetUp();
        mTestLibrary.set_directory(QEL_RENDER_TEST_SHADER_DIR);
        ASSERT_TRUE(mTestLibrary.load());
    }
    void TearDown() override {
        for (GraphicsPipeline*& p : mPipelines) release_graphics_pipeline(&p);
        for (ComputeShader*& s : mPrograms) release_compute_shader(&s);
        PostFixture::TearDown();
    }

    // One environment record over the radiance texture and sampler in slot 0,
    // copied to the device on the fixture's command buffer; `record` gets it
    // as stored (tint and multiplier quantised).
    GraphicsBuffer* env_buffer(float multiplier, float rotation, float3 tint, GpuEnvMap* record = nullptr) {
        GpuEnvMap env{};
        gpu_env_map::set_multiplier(env, multiplier);
        gpu_env_map::set_rotation(env, rotation);
        gpu_env_map::set_tint(env, tint);
        gpu_env_map::set_radiance_slot(env, 0);
        gpu_env_map::set_prefiltered_slot(env, kNone);
        gpu_env_map::set_sampler_slot(env, 0);
        GraphicsBuffer* envBuffer = buffer(sizeof(GpuEnvMap), EGraphicsBufferType::GPU, sizeof(GpuEnvMap));
        GraphicsBuffer* envStaging = buffer(sizeof(GpuEnvMap), EGraphicsBufferType::Upload, sizeof(GpuEnvMap));
        backend::set_buffer_data(envStaging, &env, sizeof(env), 0);
        backend::cmdb_copy_buffer(mCmd, envStaging, 0, envBuffer, 0, sizeof(env));
        if (record) *record = env;
        return envBuffer;
    }

    // The sky's bindings over one camera buffer, one environment record and
    // one radiance texture and sampler (slot 0).
    SkyBindings sky_bindings(GraphicsBuffer* cameras, GraphicsBuffer* envBuffer, Texture** radiance, Sampler** sampler) {
        SkyBindings b;
        b.globalConstants = mGlobals;
        b.cameras = cameras;
        b.envMaps = envBuffer;
        b.textures2D = radiance;
        b.textureCount = 1;
        b.samplers = sampler;
        b.samplerCount = 1;
        return b;
    }

    // A w x h camera at the origin, turned about x by `pitch` radians.
    static GpuCamera pitched_camera(uint32_t w, uint32_t h, float pitch) {
        CameraAsset cameraAsset;
        cameraAsset.resolution = uint2{w, h};
        cameraAsset.rotation = quaternion_from_axis_angle(float3(1.0f, 0.0f, 0.0f), pitch);
        GpuCamera camera{};
        gpu_camera::set_from_camera(cameraAsset, gpu_camera::default_profile(), camera);
        return camera;
    }

    // Writes `depth` (row by row, w x h floats) into a depth target with the
    // depth-write program (110, 112).
    void write_depth(RenderTexture* target, uint32_t w, uint32_t h, const std::vector<float>& depth) {
        RenderTexture* source = render_target(w, h, ETextureFormat::R32_Float, ETextureFlags::UAV);
        fill(source, depth.data(), depth.size() * 4);
        GraphicsPipelineDesc desc;
        desc.targetCount = 0;
        desc.depthFormat = ETextureFormat::D32_Float;
        desc.depthTest = true;
        desc.depthCompare = EDepthTest::Always;
        desc.depthWrite = true;
        GraphicsPipeline* p = create_library_pipeline(device(), desc, 110, 112);
        ASSERT_NE(p, nullptr);
        mPipelines.push_back(p);
        backend::cmdb_set_viewport(mCmd, 0, 0, w, h);
        backend::cmdb_set_render_targets_1(mCmd, target);
        backend::cmdb_set_graphics_pipeline_render_texture(mCmd, p, "_DepthTexture", source);
        draw_full_screen_triangle(mCmd, p);
        backend::cmdb_render_texture_barrier(mCmd, target);
    }
    std::vector<float> read_depth(RenderTexture* depth, uint32_t w, uint32_t h) {
        ComputeShader* s = backend::create_compute_shader(device(), mTestLibrary.get_shader(kDepthToBufferProgram));
        mPrograms.push_back(s);
        GraphicsBuffer* out = buffer(uint64_t(w) * h * 4, EGraphicsBufferType::GPU);
        backend::cmdb_set_compute_shader_render_texture(mCmd, s, "_DepthTexture", depth);
        backend::cmdb_set_compute_shader_buffer(mCmd, s, "_DepthBufferRW", out);
        backend::cmdb_dispatch(mCmd, s, (w + 7) / 8, (h + 7) / 8, 1, true);
        backend::cmdb_buffer_barrier(mCmd, out);
        GraphicsBuffer* readback = buffer(uint64_t(w) * h * 4, EGraphicsBufferType::Readback);
        backend::cmdb_copy_buffer(mCmd, out, 0, readback, 0, uint64_t(w) * h * 4);
        run();
        std::vector<float> d(size_t(w) * h);
        if (const void* m = backend::map_buffer(readback)) std::memcpy(d.data(), m, d.size() * 4);
        backend::unmap_buffer(readback);
        return d;
    }

    ShaderLibrary mTestLibrary{memory_globals::system_allocator()};
    std::vector<GraphicsPipeline*> mPipelines;
    std::vector<ComputeShader*> mPrograms;
};

struct SkyCase {
    const char* name;
    bool gradient;  // radiance (u, v, 0.25) over the map's square, else constant
    float multiplier;
    float3 tint;
    float rotation;  // radians about +Y
};

TEST_F(SkyPassTest, SkyShowsTheEnvironmentOnlyWhereNothingWasDrawn) {
    // Targets larger than the camera; the left eight columns hold geometry.
    const uint32_t tw = 40, th = 30, cw = 32, ch = 24, mapSize = 64;
    const float marker = 7.0f;
    const SkyCase cases[] = {
        {"constant", false, 2.5f, float3(1.0f, 0.5f, 0.25f), 0.0f},
        {"gradient", true, 1.0f, float3(1.0f, 1.0f, 1.0f), 0.0f},
        {"gradient_turned", true, 1.0f, float3(1.0f, 1.0f, 1.0f), 1.5707964f},
    };
    const float constant[3] = {0.4f, 0.8f, 1.6f};
    for (const SkyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> map(size_t(mapSize) * mapSize * 4);
        for (uint32_t j = 0; j < mapSize; ++j)
            for (uint32_t i = 0; i < mapSize; ++i) {
                float* t = &map[(size_t(j) * mapSize + i) * 4];
                if (c.gradient) {
                    t[0] = (i + 0.5f) / mapSize;
                    t[1] = (j + 0.5f) / mapSize;
                    t[2] = 0.25f;
                } else {
                    std::memcpy(t, constant, sizeof(constant));
                }
                t[3] = 1.0f;
            }
        Texture* radiance = texture(ETextureDimension::Tex2D, mapSize, mapSize, 1, ETextureFormat::RGBA32_Float);
        fill(radiance, map.data(), map.size() * 4);
        Sampler* sampler = linear_clamp_sampler();

        GpuEnvMap env{};
        GraphicsBuffer* envBuffer = env_buffer(c.multiplier, c.rotation, c.tint, &env);

        const GpuCamera camera = pitched_camera(cw, ch, 0.5f);
        // Record 1: the view's camera is not the first record.
        GraphicsBuffer* cameras = camera_buffer({plain_camera(4, 4, 0, 0), camera});
        set_globals(1, tw, th, 0);

        RenderTexture* color = render_target(tw, th, ETextureFormat::RGBA16_Float);
        RenderTexture* depth = render_target(tw, th, ETextureFormat::D32_Float);
        const float4 markerColor(marker, marker, marker, 1.0f);
        backend::cmdb_clear_render_texture(mCmd, color, &markerColor);
        std::vector<float> depths(size_t(tw) * th, 0.0f);  // the far plane of the reversed depth
        for (uint32_t y = 0; y < th; ++y)
            for (uint32_t x = 0; x < 8; ++x) depths[y * tw + x] = 0.5f;
        write_depth(depth, tw, th, depths);

        SkyPass pass;
        ASSERT_TRUE(pass.init(device(), ETextureFormat::RGBA16_Float, ETextureFormat::D32_Float));
        const SkyBindings b = sky_bindings(cameras, envBuffer, &radiance, &sampler);
        pass.record(mCmd, cw, ch, color, depth, b);
        const std::vector<uint8_t> bytes = read(color, uint64_t(tw) * th * 8);
        pass.release();

        auto texel = [&](uint32_t x, uint32_t y, int k) {
            uint16_t h;
            std::memcpy(&h, &bytes[(size_t(y) * tw + x) * 8 + k * 2], 2);
            return half_to_float(h);
        };
        const float4x4& inv = camera.inverseViewProjection;
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < th; ++y) {
            for (uint32_t x = 0; x < tw; ++x) {
                const float got[3] = {texel(x, y, 0), texel(x, y, 1), texel(x, y, 2)};
                if (x < 8 || x >= cw || y >= ch) {
                    // Covered by geometry or outside the camera: untouched.
                    wrong += got[0] != marker || got[1] != marker || got[2] != marker;
                    continue;
                }
                // Row 0 is the top of the view.
                const float2 ndc((x + 0.5f) / cw * 2.0f - 1.0f, 1.0f - (y + 0.5f) / ch * 2.0f);
                // The pixel's point on the near plane (clip depth 1: depth is reversed).
                const float4 nearPoint = mul_float4_float4x4(float4(ndc.x, ndc.y, 1.0f, 1.0f), inv);
                double d[3] = {nearPoint.x / nearPoint.w, nearPoint.y / nearPoint.w, nearPoint.z / nearPoint.w};
                const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                for (double& v : d) v /= len;
                if (!c.gradient) {
                    // The record keeps the tint as bytes and the multiplier as a half.
                    const float3 t = gpu_env_map::get_tint(env);
                    const float tint[3] = {t.x, t.y, t.z}, multiplier = gpu_env_map::get_multiplier(env);
                    for (int k = 0; k < 3; ++k) {
                        const float expected = constant[k] * multiplier * tint[k];
                        wrong += std::fabs(got[k] - expected) > 0.002f * expected;
                    }
                    continue;
                }
                // The map direction: the view direction turned back by the rotation.
                const double a = -c.rotation;
                const double m[3] = {std::cos(a) * d[0] + std::sin(a) * d[2], d[1], -std::sin(a) * d[0] + std::cos(a) * d[2]};
                const reference::Dir shown = reference::octahedral_decode(got[0], got[1]);
                const double cosine = shown.x * m[0] + shown.y * m[1] + shown.z * m[2];
                // Within a texel of the map's edge the clamped lookup stands still.
                const double edge = std::min({got[0], got[1], 1.0f - got[0], 1.0f - got[1]}) * mapSize;
                wrong += cosine < std::cos(edge < 1.0 ? 0.05 : 0.01) || std::fabs(got[2] - 0.25f) > 1e-3f;
            }
        }
        EXPECT_EQ(wrong, 0u);
        if (wrong) {
            std::vector<uint8_t> rgba(size_t(tw) * th * 4);
            for (uint32_t i = 0; i < tw * th; ++i)
                for (int k = 0; k < 4; ++k)
                    rgba[i * 4 + k] = k == 3 ? 255 : uint8_t(std::clamp(texel(i % tw, i / tw, k) / (c.gradient ? 1.0f : 4.0f), 0.0f, 1.0f) * 255);
            save_png(std::string("sky_") + c.name, tw, th, rgba);
        }
    }
}

TEST_F(SkyPassTest, WithoutAnEnvironmentTheSkyIsBlack) {
    const uint32_t w = 16, h = 16;
    GpuCamera camera = plain_camera(w, h, 0, 0);
    GraphicsBuffer* cameras = camera_buffer({camera});
    GraphicsBuffer* envBuffer = buffer(sizeof(GpuEnvMap), EGraphicsBufferType::GPU, sizeof(GpuEnvMap));
    set_globals(0, w, h, -1);
    RenderTexture* color = render_target(w, h, ETextureFormat::RGBA16_Float);
    RenderTexture* depth = render_target(w, h, ETextureFormat::D32_Float);
    const float4 marker(7.0f, 7.0f, 7.0f, 1.0f);
    backend::cmdb_clear_render_texture(mCmd, color, &marker);
    backend::cmdb_clear_depth(mCmd, depth, 0.0f);
    SkyPass pass;
    ASSERT_TRUE(pass.init(device(), ETextureFormat::RGBA16_Float, ETextureFormat::D32_Float));
    SkyBindings b;
    b.globalConstants = mGlobals;
    b.cameras = cameras;
    b.envMaps = envBuffer;
    pass.record(mCmd, w, h, color, depth, b);
    const std::vector<uint8_t> bytes = read(color, uint64_t(w) * h * 8);
    pass.release();
    for (uint32_t i = 0; i < w * h; ++i) {
        uint16_t rgb[3];
        std::memcpy(rgb, &bytes[i * 8], 6);
        ASSERT_EQ(half_to_float(rgb[0]) + half_to_float(rgb[1]) + half_to_float(rgb[2]), 0.0f) << "pixel " << i;
    }
}

TEST_F(SkyPassTest, DepthResolveKeepsTheFarthestSample) {
    const uint32_t w = 12, h = 6;
    RenderTexture* msDepth = render_target(w, h, ETextureFormat::D32_Float, ETextureFlags::None, ESampleCount::Four);
    RenderTexture* depth = render_target(w, h, ETextureFormat::D32_Float);
    backend::cmdb_clear_depth(mCmd, msDepth, 1.0f);
    backend::cmdb_clear_depth(mCmd, depth, 0.0f);
    GraphicsPipelineDesc desc;
    desc.targetCount = 0;
    desc.depthFormat = ETextureFormat::D32_Float;
    desc.depthTest = true;
    desc.depthCompare = EDepthTest::Always;
    desc.depthWrite = true;
    const ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    GraphicsPipeline* samples =
        backend::create_graphics_pipeline(device(), &desc, library->get_shader(110), mTestLibrary.get_shader(kSampleDepthProgram));
    ASSERT_NE(samples, nullptr);
    mPipelines.push_back(samples);
    backend::cmdb_set_viewport(mCmd, 0, 0, w, h);
    backend::cmdb_set_render_targets_1(mCmd, msDepth);
    draw_full_screen_triangle(mCmd, samples);
    backend::cmdb_render_texture_barrier(mCmd, msDepth);

    DepthResolvePass resolve;
    ASSERT_TRUE(resolve.init(device()));
    resolve.execute(mCmd, w, h, msDepth, depth);
    const std::vector<float> d = read_depth(depth, w, h);
    resolve.release();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            EXPECT_NEAR(d[y * w + x], 0.1f + 0.01f * (x % 3), 1e-6f) << x << ", " << y;  // the least: reversed
}


// Multisampled Forward views work out the sky in the composite, or without
// overlays in the grading draw; both must give what the sky pass drawing a
// background target (depth-tested against the farthest sample) composited by
// coverage gives: the composite the same bytes, grading the same output
// (a float target, graded from the composited colour), for radiances over
// the whole range of the HDR format, the smallest and the light-field
// overlay included.
TEST_F(SkyPassTest, CompositeAndGradingWorkOutTheSkyThePassWouldDraw) {
    const uint32_t w = 24, h = 20, mapSize = 32;
    struct Case {
        const char* name;
        float scale;  // the map's largest radiance
        bool overlay;
    };
    const Case cases[] = {{"bright", 40.0f, false}, {"dim", 2e-4f, false}, {"overlaid", 3.0f, true}};
    const uint8_t fractions[5] = {0, 64, 128, 191, 255};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> map(size_t(mapSize) * mapSize * 4);
        for (uint32_t j = 0; j < mapSize; ++j)
            for (uint32_t i = 0; i < mapSize; ++i) {
                float* t = &map[(size_t(j) * mapSize + i) * 4];
                t[0] = c.scale * (i + 0.5f) / mapSize;
                t[1] = c.scale * (j + 0.5f) / mapSize;
                t[2] = c.scale * (i + j + 1.0f) / (3.0f * mapSize);
                t[3] = 1.0f;
            }
        Texture* radiance = texture(ETextureDimension::Tex2D, mapSize, mapSize, 1, ETextureFormat::RGBA32_Float);
        fill(radiance, map.data(), map.size() * 4);
        Sampler* sampler = linear_clamp_sampler();
        GraphicsBuffer* envBuffer = env_buffer(1.0f, 0.0f, float3(1.0f, 1.0f, 1.0f));
        const GpuCamera camera = pitched_camera(w, h, 0.7f);
        GraphicsBuffer* cameras = camera_buffer({camera});
        set_globals(0, w, h, 0);

        // Coverage in fifths of the pixels; fully covered ones lie nearer than the far plane (0).
        std::vector<uint8_t> coverage(size_t(w) * h * 2);
        std::vector<uint32_t> colour(size_t(w) * h);
        std::vector<uint16_t> light(size_t(w) * h * 4);
        std::vector<float> depths(size_t(w) * h);
        for (uint32_t i = 0; i < w * h; ++i) {
            const uint8_t f = fractions[(i % w + 2 * (i / w)) % 5];
            coverage[2 * i] = f;
            coverage[2 * i + 1] = f ? 255 : 0;
            depths[i] = f == 255 ? 0.5f : 0.0f;
            colour[i] = float3_to_r11g11b10f(float3(0.1f * (i % 7), 2.0f, 0.01f * (i % 13)));
            const float a = 0.125f * (i % 5);
            const float4 overlay(0.5f * a, 0.25f * a, 0.0f, a);
            for (int k = 0; k < 4; ++k) light[4 * i + k] = float_to_half((&overlay.x)[k]);
        }
        RenderTexture* coverageRT = render_target(w, h, ETextureFormat::RG8);
        RenderTexture* lightField = render_target(w, h, ETextureFormat::RGBA16_Float, ETextureFlags::UAV);
        RenderTexture* depth = render_target(w, h, ETextureFormat::D32_Float);
        fill(coverageRT, coverage.data(), coverage.size());
        fill(lightField, light.data(), light.size() * 2);
        write_depth(depth, w, h, depths);
        RenderTexture* drawnSky = render_target(w, h, ETextureFormat::RG11B10_Float, ETextureFlags::UAV);
        RenderTexture* workedOut = render_target(w, h, ETextureFormat::RG11B10_Float, ETextureFlags::UAV);
        RenderTexture* resolved = render_target(w, h, ETextureFormat::RG11B10_Float, ETextureFlags::UAV);
        for (RenderTexture* t : {drawnSky, workedOut, resolved}) fill(t, colour.data(), colour.size() * 4);

        const SkyBindings b = sky_bindings(cameras, envBuffer, &radiance, &sampler);
        SkyPass sky;
        ASSERT_TRUE(sky.init(device(), ETextureFormat::RG11B10_Float, ETextureFormat::D32_Float));
        LightFieldCompositePass composite(memory_globals::system_allocator());
        ASSERT_TRUE(composite.init(device()));
        RenderTexture* background = render_target(w, h, ETextureFormat::RG11B10_Float);
        const float4 black(0.0f, 0.0f, 0.0f, 0.0f);
        backend::cmdb_clear_render_texture(mCmd, background, &black);
        ASSERT_TRUE(sky.record(mCmd, w, h, background, depth, b));
        const uint8_t drawn = c.overlay ? 1 : 0;
        ASSERT_TRUE(composite.execute({w, h, drawn, mCmd, drawnSky, lightField, coverageRT, background, nullptr}));
        ASSERT_TRUE(composite.execute({w, h, drawn, mCmd, workedOut, lightField, coverageRT, nullptr, &b}));
        // Grading of the composited colour, and grading that composites.
        start_pool(w, h);
        PostProcessPass post(memory_globals::system_allocator());
        ASSERT_TRUE(post.init(device(), QEL_ASSETS_DIR, ETextureFormat::RGBA32_Float));
        ASSERT_TRUE(post.composites_sky(camera));
        PostProcessBindings pb;
        pb.globalConstants = mGlobals;
        pb.cameras = cameras;
        pb.textures2D = &radiance;
        pb.textureCount = 1;
        pb.samplers = &sampler;
        pb.samplerCount = 1;
        RenderTexture* gradedAfter = render_target(w, h, ETextureFormat::RGBA32_Float);
        RenderTexture* gradedWith = render_target(w, h, ETextureFormat::RGBA32_Float);
        PostProcessArgs pa;
        pa.pool = &mPool;
        pa.camera = &camera;
        pa.commandBuffer = mCmd;
        pa.inputColor = drawnSky;
        pa.outputTarget = gradedAfter;
        if (!c.overlay) {
            ASSERT_TRUE(post.execute(pa, pb));
            pa.inputColor = resolved;
            pa.outputTarget = gradedWith;
            pa.coverage = coverageRT;
            pa.sky = &b;
            ASSERT_TRUE(post.execute(pa, pb));
        }
        const std::vector<uint8_t> expected = read(drawnSky, uint64_t(w) * h * 4);
        const std::vector<uint8_t> got = read(workedOut, uint64_t(w) * h * 4);
        const std::vector<uint8_t> skyBytes = read(background, uint64_t(w) * h * 4);
        const std::vector<uint8_t> gradedExpected = read(gradedAfter, uint64_t(w) * h * 16);
        const std::vector<uint8_t> gradedGot = read(gradedWith, uint64_t(w) * h * 16);
        sky.release();
        composite.release();
        post.release();
        // The map's radiances reach the sky's pixels, the smallest ones too.
        uint32_t lit = 0;
        for (uint32_t i = 0; i < w * h; ++i) {
            uint32_t t;
            std::memcpy(&t, &skyBytes[4 * i], 4);
            lit += t != 0 ? 1 : 0;
        }
        EXPECT_GT(lit, w * h / 2);
        uint32_t differ = 0;
        for (uint32_t i = 0; i < w * h * 4; ++i) differ += expected[i] != got[i] ? 1 : 0;
        EXPECT_EQ(differ, 0u);
        if (c.overlay) continue;
        uint32_t gradedDiffer = 0;
        for (uint32_t i = 0; i < w * h * 16; ++i) gradedDiffer += gradedExpected[i] != gradedGot[i] ? 1 : 0;
        EXPECT_EQ(gradedDiffer, 0u);
    }
}

}  // namespace
}  // namespace qel::test
