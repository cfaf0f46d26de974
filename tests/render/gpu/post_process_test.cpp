// Post-processing on the software device: grading against CPU copies of the
// tone curves and the lookup-table path, and the two screen-space
// anti-aliasing filters against an analytic anti-aliased edge.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gpu/vulkan/vk_backend.h"
#include "grading_reference.h"
#include "post_fixture.h"
#include "processing/texture_asset.h"
#include "support/temp_dir.h"
#include "processing/vertex_packing.h"
#include "render/passes/post_process_pass.h"

namespace qel::test {
namespace {

namespace gr = grading;

class PostProcessTest : public PostFixture {
protected:
    void SetUp() override {
        PostFixture::SetUp();
        ASSERT_TRUE(mPass.init(device(), QEL_ASSETS_DIR, ETextureFormat::RGBA8_SRGB));
        mPass.upload(queue(), mCmd);
        backend::reset_command_buffer(mCmd);
    }
    void TearDown() override {
        mPass.release();
        PostFixture::TearDown();
    }

    // Runs the pass on `input` (RG11B10 texels, render size w x h) for one
    // camera; returns the output target's RGBA8 sRGB bytes.
    std::vector<uint8_t> post_process(const std::vector<uint32_t>& texels, uint32_t w, uint32_t h,
                                      const GpuCamera& camera, const PostProcessBindings& extra = {}) {
        start_pool(w, h);
        RenderTexture* input = render_target(w, h, ETextureFormat::RG11B10_Float, ETextureFlags::UAV);
        RenderTexture* output = render_target(w, h, ETextureFormat::RGBA8_SRGB);
        fill(input, texels.data(), texels.size() * 4);
        set_globals(0, w, h);
        PostProcessBindings b = extra;
        b.globalConstants = mGlobals;
        b.cameras = camera_buffer({camera});
        PostProcessArgs args;
        args.pool = &mPool;
        args.camera = &camera;
        args.commandBuffer = mCmd;
        args.inputColor = input;
        args.outputTarget = output;
        args.cameraBuffer = b.cameras;
        mPass.execute(args, b);
        return read(output, uint64_t(w) * h * 4);
    }

    PostProcessPass mPass{memory_globals::system_allocator()};
};

gr::Rgb unpack(uint32_t packed) {
    const float3 c = r11g11b10f_to_float3(packed);
    return {c.x, c.y, c.z};
}

// What the graded image stores (RG11B10) and the sRGB output target holds.
uint8_t output_byte(double v) {
    v = std::clamp(v, 0.0, 1.0);
    return uint8_t(std::lround(gr::linear_to_srgb(v) * 255.0));
}
gr::Rgb stored(gr::Rgb c) {
    const float3 q = r11g11b10f_to_float3(float3_to_r11g11b10f(float3(float(c.r), float(c.g), float(c.b))));
    return {q.x, q.y, q.z};
}

struct GradingCase {
    const char* name;
    uint32_t toneMapper;
    float fStops, shutter, iso, compensation;
};

TEST_F(PostProcessTest, ToneMappersAndExposuresMatchTheCurves) {
    // The render is larger than the camera: grading covers the camera's area
    // and reads the input by its full size.
    const uint32_t w = 24, h = 20, cw = 16, ch = 16;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    std::vector<uint32_t> texels(w * h);
    for (uint32_t& t : texels) {
        // Mostly below 1, with highlights up to 16 to reach the shoulders.
        auto v = [&] { float x = value(rng); return x < 0.8f ? x * 1.2f : 1.0f + 15.0f * (x - 0.8f) / 0.2f; };
        t = float3_to_r11g11b10f(float3(v(), v(), v()));
    }
    // Infinite and not-a-number texels (exponent all ones) grade as the
    // largest half and as 0.
    texels[0] = (31u << 6) | (31u << 17) | (31u << 27);
    texels[1] = (31u << 6) | 1u | (31u << 17) | (31u << 27);
    const GradingCase cases[] = {
        {"off", 0, 0.0f, 0.0f, 100.0f, 0.0f},
        {"off_minus_one_and_a_half_stops", 0, 0.0f, 0.0f, 100.0f, -1.5f},
        {"reinhard", 1, 0.0f, 0.0f, 100.0f, 0.0f},
        {"reinhard_sensor", 1, 4.0f, 1.0f / 24.0f, 32000.0f, 0.0f},
        {"neutral", 2, 0.0f, 0.0f, 100.0f, 0.0f},
        {"neutral_sensor_plus_one", 2, 2.8f, 0.01f, 800.0f, 1.0f},
        {"aces", 3, 0.0f, 0.0f, 100.0f, 0.0f},
        {"aces_minus_two", 3, 0.0f, 0.0f, 100.0f, -2.0f},
        {"lut_without_table_is_off", 4, 0.0f, 0.0f, 100.0f, 0.0f},
    };
    for (const GradingCase& c : cases) {
        SCOPED_TRACE(c.name);
        GpuCamera camera = plain_camera(cw, ch, c.toneMapper, 0);
        gpu_camera::set_aperture_f_stops(camera, c.fStops);
        gpu_camera::set_shutter_speed(camera, c.shutter);
        gpu_camera::set_iso(camera, c.iso);
        gpu_camera::set_exposure_compensation(camera, c.compensation);
        const double exposure =
            gr::exposure(gpu_camera::get_aperture_f_stops(camera), gpu_camera::get_shutter_speed(camera),
                         gpu_camera::get_iso(camera), gpu_camera::get_exposure_compensation(camera));
        const std::vector<uint8_t> out = post_process(texels, w, h, camera);
        int worst = 0;
        for (uint32_t y = 0; y < ch; ++y) {
            for (uint32_t x = 0; x < cw; ++x) {
                gr::Rgb v = unpack(texels[y * w + x]);
                v = {v.r * exposure, v.g * exposure, v.b * exposure};
                for (double* ch : {&v.r, &v.g, &v.b}) *ch = std::isnan(*ch) ? 0.0 : std::clamp(*ch, 0.0, 65504.0);
                if (c.toneMapper == 1) v = gr::reinhard(v);
                if (c.toneMapper == 2) v = gr::neutral(v);
                if (c.toneMapper == 3) v = gr::aces(v);
                v = stored({std::clamp(v.r, 0.0, 1.0), std::clamp(v.g, 0.0, 1.0), std::clamp(v.b, 0.0, 1.0)});
                const uint8_t expected[3] = {output_byte(v.r), output_byte(v.g), output_byte(v.b)};
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(int(out[(y * w + x) * 4 + k]) - int(expected[k])));
            }
        }
        EXPECT_LE(worst, 2) << "largest difference in sRGB levels";
        if (worst > 2) save_png(std::string("grading_") + c.name, w, h, out);
        backend::reset_command_buffer(mCmd);
    }
}

TEST_F(PostProcessTest, LookupTableGradesThroughTheBindlessTables) {
    // An affine table (trilinear filtering reproduces it exactly) that swaps
    // and inverts channels, so that axis order and texel-centre placement show;
    // binary tables may have a size of their own along each axis.
    const uint32_t w = 16, h = 16;
    const uint32_t sizes[][3] = {{5, 5, 5}, {6, 3, 4}};
    auto table = [](double r, double g, double b) { return gr::Rgb{1.0 - r, b, 0.5 * g + 0.25}; };
    std::vector<uint32_t> texels(w * h);
    for (uint32_t i = 0; i < texels.size(); ++i)
        texels[i] = float3_to_r11g11b10f(float3((i % 16) / 15.0f, (i / 16) / 15.0f, 0.3f + 0.9f * (i % 7) / 6.0f));
    Sampler* sampler = linear_clamp_sampler();
    for (const auto& n : sizes) {
        SCOPED_TRACE(std::to_string(n[0]) + " x " + std::to_string(n[1]) + " x " + std::to_string(n[2]));
        std::vector<float> lut;
        for (uint32_t z = 0; z < n[2]; ++z)
            for (uint32_t y = 0; y < n[1]; ++y)
                for (uint32_t x = 0; x < n[0]; ++x) {
                    const gr::Rgb v = table(x / double(n[0] - 1), y / double(n[1] - 1), z / double(n[2] - 1));
                    lut.insert(lut.end(), {float(v.r), float(v.g), float(v.b), 1.0f});
                }
        Texture* lutTexture = texture(ETextureDimension::Tex3D, n[0], n[1], n[2], ETextureFormat::RGBA32_Float);
        fill(lutTexture, lut.data(), lut.size() * 4, ETextureDimension::Tex3D);

        GpuCamera camera = plain_camera(w, h, 4, 0);
        gpu_camera::set_lut_slot(camera, 0);
        gpu_camera::set_sampler_slot(camera, 0);
        PostProcessBindings tables;
        tables.textures3D = &lutTexture;
        tables.texture3DCount = 1;
        tables.samplers = &sampler;
        tables.samplerCount = 1;
        const std::vector<uint8_t> out = post_process(texels, w, h, camera, tables);
        int worst = 0;
        for (uint32_t i = 0; i < w * h; ++i) {
            const gr::Rgb c = unpack(texels[i]);
            const gr::Rgb s = {gr::linear_to_srgb(std::clamp(c.r, 0.0, 1.0)),
                               gr::linear_to_srgb(std::clamp(c.g, 0.0, 1.0)),
                               gr::linear_to_srgb(std::clamp(c.b, 0.0, 1.0))};
            const gr::Rgb t = table(s.r, s.g, s.b);
            const gr::Rgb v = stored({gr::srgb_to_linear(t.r), gr::srgb_to_linear(t.g), gr::srgb_to_linear(t.b)});
            const uint8_t expected[3] = {output_byte(v.r), output_byte(v.g), output_byte(v.b)};
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(out[i * 4 + k]) - int(expected[k])));
        }
        EXPECT_LE(worst, 2) << "largest difference in sRGB levels";
        if (worst > 2) save_png("grading_lut_" + std::to_string(n[1]), w, h, out);
        backend::reset_command_buffer(mCmd);
    }
}

struct LensCase {
    const char* name;
    float vignetteStrength, k1, k2;
    float3 tint;
    float2 lateral;     // red, blue
    float distortion;   // the table's constant ratio; 0 for no table
};

TEST_F(PostProcessTest, LensEffectsFollowTheCameraRecord) {
    // A camera wider than tall over a smooth image, so that sampling
    // positions show in the values.
    const uint32_t w = 24, h = 16;
    std::vector<uint32_t> texels(w * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            texels[y * w + x] = float3_to_r11g11b10f(float3(0.05f + 0.8f * x / w, 0.4f, 0.05f + 0.8f * y / h));
    // Bilinear read of the input at a pixel position, clamped to the camera.
    auto sample = [&](double px, double py, int k) {
        px = std::clamp(px, 0.5, w - 0.5) - 0.5;
        py = std::clamp(py, 0.5, h - 0.5) - 0.5;
        const int x0 = int(std::floor(px)), y0 = int(std::floor(py));
        const double fx = px - x0, fy = py - y0;
        auto texel = [&](int x, int y) {
            const gr::Rgb c = unpack(texels[std::min(y, int(h) - 1) * w + std::min(x, int(w) - 1)]);
            return k == 0 ? c.r : k == 1 ? c.g : c.b;
        };
        return (1 - fy) * ((1 - fx) * texel(x0, y0) + fx * texel(x0 + 1, y0)) +
               fy * ((1 - fx) * texel(x0, y0 + 1) + fx * texel(x0 + 1, y0 + 1));
    };
    const LensCase cases[] = {
        {"vignette", 0.8f, 1.0f, 0.5f, float3(1.0f, 0.5f, 0.25f), float2(0.0f, 0.0f), 0.0f},
        {"chromatic_aberration", 0.0f, 0.0f, 0.0f, float3(1.0f, 1.0f, 1.0f), float2(0.25f, -0.125f), 0.0f},
        {"distortion_table", 0.0f, 0.0f, 0.0f, float3(1.0f, 1.0f, 1.0f), float2(0.0f, 0.0f), 0.5f},
    };
    for (const LensCase& c : cases) {
        SCOPED_TRACE(c.name);
        GpuCamera camera = plain_camera(w, h, 0, 0);
        gpu_camera::set_vignette_strength(camera, c.vignetteStrength);
        gpu_camera::set_vignette_k1(camera, c.k1);
        gpu_camera::set_vignette_k2(camera, c.k2);
        gpu_camera::set_vignette_tint(camera, c.tint);
        gpu_camera::set_lateral_scales(camera, c.lateral);
        PostProcessBindings tables;
        Texture* table = nullptr;
        Sampler* sampler = nullptr;
        if (c.distortion > 0) {
            const std::vector<float> entries(256, c.distortion);
            table = texture(ETextureDimension::Tex2D, 256, 1, 1, ETextureFormat::R32_Float);
            fill(table, entries.data(), entries.size() * 4);
            sampler = linear_clamp_sampler();
            gpu_camera::set_distortion_lut_slot(camera, 0);
            gpu_camera::set_sampler_slot(camera, 0);
            tables.textures2D = &table;
            tables.textureCount = 1;
            tables.samplers = &sampler;
            tables.samplerCount = 1;
        }
        const std::vector<uint8_t> out = post_process(texels, w, h, camera, tables);
        const double aspect = double(w) / h;
        int worst = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                // Frame coordinates span +-aspect and +-1; r2 is 1 at the corners.
                const double fx = ((x + 0.5) / w * 2 - 1) * aspect, fy = (y + 0.5) / h * 2 - 1;
                const double r2 = (fx * fx + fy * fy) / (aspect * aspect + 1);
                const double ratio = c.distortion > 0 ? c.distortion : 1.0;
                const double scale[3] = {ratio * (1 + c.lateral.x), ratio, ratio * (1 + c.lateral.y)};
                const double tint[3] = {c.tint.x, c.tint.y, c.tint.z};
                const double f = std::clamp(c.vignetteStrength * (c.k1 * r2 + c.k2 * r2 * r2), 0.0, 1.0);
                double v[3];
                for (int k = 0; k < 3; ++k) {
                    const double px = fx * scale[k] / aspect * 0.5 * w + 0.5 * w;
                    const double py = fy * scale[k] * 0.5 * h + 0.5 * h;
                    v[k] = sample(px, py, k) * (1 - f) * (1 + (tint[k] - 1) * f);
                }
                const gr::Rgb q = stored({v[0], v[1], v[2]});
                const uint8_t expected[3] = {output_byte(q.r), output_byte(q.g), output_byte(q.b)};
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(int(out[(y * w + x) * 4 + k]) - int(expected[k])));
            }
        // Dark corners: one step of the graded image's 5-bit mantissa is
        // worth more than a level there.
        EXPECT_LE(worst, 3) << "largest difference in sRGB levels";
        if (worst > 3) save_png(std::string("lens_") + c.name, w, h, out);
        backend::reset_command_buffer(mCmd);
    }
}

// ---- lookup textures ----------------------------------------------------

// The lookup textures as the pass loaded them, checked against the
// definitions of the areas under the reconstructed edge line and of the
// search steps (tools/smaa_textures.cpp describes both layouts).
TEST_F(PostProcessTest, LookupTexturesHoldTheirDefinitions) {
    ASSERT_TRUE(mPass.smaa_ready());
    AssetDB& db = *Singleton<AssetDB>::get();
    const auto* area = static_cast<const TextureAsset*>(db.find_record(mPass.areaTextureAsset)->params.data);
    const auto* search = static_cast<const TextureAsset*>(db.find_record(mPass.searchTextureAsset)->params.data);
    ASSERT_NE(area, nullptr);
    ASSERT_NE(search, nullptr);
    ASSERT_EQ(area->width, 160u);
    ASSERT_EQ(area->height, 560u);
    ASSERT_EQ(search->width, 64u);
    ASSERT_EQ(search->height, 16u);
    // Values, not colours: no sRGB decoding on the way to the programs.
    EXPECT_NE(area->format, ETextureFormat::RGBA8_SRGB);
    EXPECT_NE(search->format, ETextureFormat::RGBA8_SRGB);
    EXPECT_EQ(area->mips, 1u);
    const uint32_t areaTexel = area->bytes.size() / (160 * 560), searchTexel = search->bytes.size() / (64 * 16);
    ASSERT_GE(areaTexel, 2u);
    ASSERT_GE(searchTexel, 1u);
    // Pattern e1 (e2) at the line's start (end), the pixel a^2 from the start
    // and b^2 from the end; channel 0 the area into the pixel, 1 away from it.
    auto at = [&](int e1, int e2, int a, int b, int channel) {
        return int(area->bytes[((16 * e2 + b) * 160 + 16 * e1 + a) * areaTexel + channel]);
    };
    auto bytes = [](double v) { return int(std::lround(v * 255)); };
    const int patterns[4] = {0, 1, 3, 4};
    for (int e1 : patterns)
        for (int e2 : patterns)
            for (int a = 0; a < 16; ++a)
                for (int b = 0; b < 16; ++b)
                    for (int k = 0; k < 2; ++k) {
                        const int v = at(e1, e2, a, b, k);
                        // The line seen from its other end.
                        ASSERT_EQ(v, at(e2, e1, b, a, k)) << e1 << " " << e2 << " " << a << " " << b;
                        ASSERT_LE(v, 128);
                        // Without a bend at either end the line is the edge itself.
                        if ((e1 == 0 || e1 == 4) && (e2 == 0 || e2 == 4)) {
                            ASSERT_EQ(v, 0);
                        }
                    }
    // A bend into the pixel at the start of a line of length d: the line runs
    // from half a pixel deep to the edge at d / 2, so the first pixel takes
    // 0.5 (1 - 1/d) for d >= 2 and the triangle 1/8 for d = 1.
    EXPECT_EQ(at(3, 0, 0, 0, 0), bytes(0.125));
    for (int b = 1; b < 5; ++b) {
        const double d = 1.0 + b * b;
        EXPECT_EQ(at(3, 0, 0, b, 0), bytes(0.5 * (1 - 1 / d))) << b;
        EXPECT_EQ(at(3, 0, 0, b, 1), 0) << b;
        // Bent the other way: the same area, taken by the pixel across.
        EXPECT_EQ(at(1, 0, 0, b, 1), bytes(0.5 * (1 - 1 / d))) << b;
    }
    // A step through a one-pixel line gives both sides an eighth; in the
    // middle of a longer step both sides take equal shares.
    EXPECT_EQ(at(3, 1, 0, 0, 0), bytes(0.125));
    EXPECT_EQ(at(3, 1, 0, 0, 1), bytes(0.125));
    for (int a = 1; a < 6; ++a) EXPECT_EQ(at(3, 1, a, a, 0), at(3, 1, a, a, 1)) << a;

    // Search texture: row r holds the fetched line value (32 - r) / 32,
    // column c the crossing value c / 32 towards the start, (c - 33) / 32
    // towards the end; texels are 127 per pixel the line still runs.
    auto steps = [&](int row, int col) { return int(search->bytes[(row * 64 + col) * searchTexel]); };
    for (int row = 0; row < 16; ++row)
        for (int col = 0; col < 64; ++col) {
            const int v = steps(row, col);
            ASSERT_TRUE(v == 0 || v == 127 || v == 254) << row << " " << col;
        }
    EXPECT_EQ(steps(0, 0), 254);    // both pixels on the line, no crossing: two more
    EXPECT_EQ(steps(0, 33), 254);
    EXPECT_EQ(steps(11, 0), 127);   // only the near pixel carries the line
    EXPECT_EQ(steps(11, 33), 127);
    EXPECT_EQ(steps(0, 21), 127);   // a crossing at the near pixel ends the line there
    EXPECT_EQ(steps(0, 54), 0);     // ... and, searching forwards, before it
    EXPECT_EQ(steps(0, 7), 254);    // a crossing at the far pixel: towards the start it lies beyond
    EXPECT_EQ(steps(0, 40), 127);   // towards the end it stops the second pixel
    for (int row = 12; row < 16; ++row) EXPECT_EQ(steps(row, 0), 0);  // line value no fetch can give
}

// ---- anti-aliasing ------------------------------------------------------

// A hard edge between two flat colours along the line y = y0 + slope * x
// (bright below it), and the exactly anti-aliased image of the same edge.
struct EdgeImage {
    uint32_t size = 64;
    double y0 = 0, slope = 0;
    double dark = 0, bright = 0;
    std::vector<uint32_t> texels;
    std::vector<double> coverage;  // bright share of each pixel

    EdgeImage(double y0_, double slope_) : y0(y0_), slope(slope_) {
        const uint32_t packedDark = float3_to_r11g11b10f(float3(0.05f, 0.05f, 0.05f));
        const uint32_t packedBright = float3_to_r11g11b10f(float3(0.8f, 0.8f, 0.8f));
        dark = unpack(packedDark).r;
        bright = unpack(packedBright).r;
        texels.resize(size * size);
        coverage.resize(size * size);
        const int sub = 16;
        for (uint32_t y = 0; y < size; ++y)
            for (uint32_t x = 0; x < size; ++x) {
                texels[y * size + x] = below(x + 0.5, y + 0.5) ? packedBright : packedDark;
                int n = 0;
                for (int j = 0; j < sub; ++j)
                    for (int i = 0; i < sub; ++i) n += below(x + (i + 0.5) / sub, y + (j + 0.5) / sub);
                coverage[y * size + x] = n / double(sub * sub);
            }
    }
    bool below(double x, double y) const { return y > y0 + slope * x; }
    double distance(uint32_t x, uint32_t y) const {
        return std::abs(y + 0.5 - y0 - slope * (x + 0.5)) / std::sqrt(1 + slope * slope);
    }
};

double linear_of(uint8_t byte) { return gr::srgb_to_linear(byte / 255.0); }

// Mean absolute error against the analytic edge over the pixels near the line.
double edge_error(const EdgeImage& e, const std::vector<uint8_t>& out) {
    double sum = 0;
    int n = 0;
    for (uint32_t y = 0; y < e.size; ++y)
        for (uint32_t x = 0; x < e.size; ++x) {
            if (e.distance(x, y) > 2.0) continue;
            const double ref = e.dark + (e.bright - e.dark) * e.coverage[y * e.size + x];
            sum += std::abs(linear_of(out[(y * e.size + x) * 4]) - ref);
            ++n;
        }
    return sum / n;
}

struct EdgeCase {
    const char* name;
    uint32_t antiAliasing;
    double y0, slope;      // the edge y = y0 + slope x
    double maxErrorRatio;  // of the aliased image's error
};

TEST_F(PostProcessTest, ScreenSpaceFiltersApproachTheAnalyticEdgeAndKeepFlatRegions) {
    // The 45 degree edge lies half a pixel off the corners, where the
    // pixels it cuts are the ones the filters must not guess wrong.
    const EdgeCase cases[] = {
        {"fxaa_shallow", 1, 20.0, 0.23, 0.5},
        {"fxaa_steep", 1, -80.0, 3.7, 0.5},
        {"fxaa_diagonal", 1, 10.5, 1.0, 0.4},
        {"smaa_shallow", 2, 20.0, 0.23, 0.4},
        {"smaa_steep", 2, -80.0, 3.7, 0.4},
        {"smaa_diagonal", 2, 10.5, 1.0, 0.4},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const EdgeImage edge(c.y0, c.slope);
        const uint32_t n = edge.size;
        const std::vector<uint8_t> aliased = post_process(edge.texels, n, n, plain_camera(n, n, 0, 0));
        backend::reset_command_buffer(mCmd);
        const std::vector<uint8_t> filtered = post_process(edge.texels, n, n, plain_camera(n, n, 0, c.antiAliasing));
        backend::reset_command_buffer(mCmd);
        const double before = edge_error(edge, aliased), after = edge_error(edge, filtered);
        std::printf("%s: edge error %.4f aliased, %.4f filtered\n", c.name, before, after);
        EXPECT_LT(after, c.maxErrorRatio * before);
        uint32_t changedFlat = 0;
        for (uint32_t y = 0; y < n; ++y)
            for (uint32_t x = 0; x < n; ++x)
                if (edge.distance(x, y) > 4.0 && std::memcmp(&aliased[(y * n + x) * 4], &filtered[(y * n + x) * 4], 3))
                    ++changedFlat;
        EXPECT_EQ(changedFlat, 0u) << "pixels away from the edge changed";
        if (HasFailure()) {
            save_png(std::string("aa_") + c.name, n, n, filtered);
            save_png(std::string("aa_") + c.name + "_aliased", n, n, aliased);
        }
    }
}

TEST_F(PostProcessTest, ACameraInALargerTargetFiltersAsInATargetOfItsOwnSize) {
    // The camera's 64 x 64 image alone, and the same image in the corner of
    // a 128 x 128 target whose rest holds something else: the filters (and
    // the lens's resampling) must treat the camera's border as the image's
    // border in both. Past the border a renderer may leave anything, NaN
    // included, which poisons a bilinear sum even at weight zero.
    struct Case {
        const char* name;
        double y0, slope;
    };
    const Case images[] = {
        {"flat", -1000.0, 0.0},      // bright to every border
        {"horizontal", 30.0, 0.0},   // one line from the left border to the right
        {"shallow", 20.0, 0.23},     // leaves through the right border
        {"steep", -80.0, 3.7},       // leaves through the bottom border
    };
    struct Outside {
        const char* name;
        uint32_t texel;
    };
    // R11G11B10 NaN: every exponent bit set, a mantissa bit in each channel.
    const uint32_t nan = 0x7C1u | (0x7C1u << 11) | (0x3E1u << 22);
    const Outside outsides[] = {{"red", float3_to_r11g11b10f(float3(4.0f, 0.0f, 0.0f))}, {"nan", nan}};
    struct Filter {
        const char* name;
        uint32_t mode;
        float2 lateral;
    };
    const Filter filters[] = {{"fxaa", 1, float2(0.0f, 0.0f)},
                              {"smaa", 2, float2(0.0f, 0.0f)},
                              {"aberration", 0, float2(0.02f, -0.02f)}};
    for (const Filter& f : filters) {
        for (const Outside& o : outsides) {
            for (const Case& c : images) {
                SCOPED_TRACE(std::string(c.name) + " " + f.name + " " + o.name);
                const EdgeImage edge(c.y0, c.slope);
                const uint32_t n = edge.size, big = 2 * n;
                GpuCamera camera = plain_camera(n, n, 0, f.mode);
                gpu_camera::set_lateral_scales(camera, f.lateral);
                mPool.shutdown();
                const std::vector<uint8_t> own = post_process(edge.texels, n, n, camera);
                backend::reset_command_buffer(mCmd);
                std::vector<uint32_t> texels(big * big, o.texel);
                for (uint32_t y = 0; y < n; ++y)
                    for (uint32_t x = 0; x < n; ++x) texels[y * big + x] = edge.texels[y * n + x];
                mPool.shutdown();
                const std::vector<uint8_t> inside = post_process(texels, big, big, camera);
                backend::reset_command_buffer(mCmd);
                int worst = 0;
                std::vector<uint8_t> corner(n * n * 4);
                for (uint32_t y = 0; y < n; ++y)
                    for (uint32_t x = 0; x < n; ++x)
                        for (uint32_t k = 0; k < 4; ++k) {
                            const uint8_t a = own[(y * n + x) * 4 + k], b = inside[(y * big + x) * 4 + k];
                            corner[(y * n + x) * 4 + k] = b;
                            if (k < 3) worst = std::max(worst, std::abs(int(a) - int(b)));
                        }
                EXPECT_LE(worst, 1);
                if (HasFailure()) {
                    const std::string name = std::string("aa_border_") + c.name + "_" + f.name + "_" + o.name;
                    save_png(name, n, n, corner);
                    save_png(name + "_own", n, n, own);
                }
            }
        }
    }
}

TEST_F(PostProcessTest, WithoutLookupTexturesSmaaIsReportedAndPassesTheImageThrough) {
    // A resources directory without the lookup textures.
    TempDir empty("qel_post_no_tables");
    ASSERT_TRUE(empty.made());
    PostProcessPass pass(memory_globals::system_allocator());
    log().clear();
    ASSERT_TRUE(pass.init(device(), empty.path.c_str(), ETextureFormat::RGBA8_SRGB));
    EXPECT_EQ(log().count("PostProcessPass: Failed to texture."), 2u);
    EXPECT_FALSE(pass.smaa_ready());
    EXPECT_EQ(pass.areaTexture, nullptr);
    EXPECT_EQ(pass.searchTexture, nullptr);
    pass.upload(queue(), mCmd);  // nothing to copy
    backend::reset_command_buffer(mCmd);
    pass.release();
    log().clear();

    // The same camera through the pass that has its tables and through one
    // that has none: the latter grades the unfiltered image.
    const EdgeImage edge(20.0, 0.23);
    const uint32_t n = edge.size;
    const std::vector<uint8_t> aliased = post_process(edge.texels, n, n, plain_camera(n, n, 0, 0));
    backend::reset_command_buffer(mCmd);
    mPass.release();
    ASSERT_TRUE(mPass.init(device(), empty.path.c_str(), ETextureFormat::RGBA8_SRGB));
    log().clear();
    const std::vector<uint8_t> unfiltered = post_process(edge.texels, n, n, plain_camera(n, n, 0, 2));
    EXPECT_EQ(aliased, unfiltered);
}

// Tables whose upload buffer cannot be made or written (it does not map) are
// never copied from: SMAA is left out, said once, and a camera that asks for
// it gets the unfiltered image.
TEST_F(PostProcessTest, SmaaTablesThatCannotBeStagedLeaveSmaaOut) {
    const EdgeImage edge(20.0, 0.23);
    const uint32_t n = edge.size;
    const std::vector<uint8_t> unfiltered = post_process(edge.texels, n, n, plain_camera(n, n, 0, 0));
    backend::reset_command_buffer(mCmd);
    const struct {
        const char* what;
        uint64_t allocation, mapping;
    } cases[] = {{"upload buffer not made", 1, 0}, {"area table not written", 0, 1}, {"search table not written", 0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mPass.release();
        ASSERT_TRUE(mPass.init(device(), QEL_ASSETS_DIR, ETextureFormat::RGBA8_SRGB));
        ASSERT_TRUE(mPass.smaa_ready());
        log().clear();
        vk_backend::fail_device_allocation(c.allocation);
        vk_backend::fail_device_mapping(c.mapping);
        mPass.upload(queue(), mCmd);
        vk_backend::fail_device_allocation(0);
        vk_backend::fail_device_mapping(0);
        backend::reset_command_buffer(mCmd);
        EXPECT_FALSE(mPass.smaa_ready());
        EXPECT_EQ(log().count("The SMAA tables could not be staged; SMAA is left out."), 1u);
        EXPECT_EQ(post_process(edge.texels, n, n, plain_camera(n, n, 0, 2)), unfiltered);
        backend::reset_command_buffer(mCmd);
    }
}

TEST_F(PostProcessTest, PooledTargetsFollowTheModeAndAllReturn) {
    // Off and the multisampling modes grade the input itself straight into
    // the output (no pooled target); FXAA adds its output; SMAA its output,
    // edges, weights and stencil. A second frame finds every target free.
    struct ModeCase {
        uint32_t mode;
        uint32_t targets;
    };
    const ModeCase cases[] = {{0, 0}, {4, 0}, {1, 1}, {2, 4}};
    const uint32_t n = 16;
    const EdgeImage edge(5.0, 0.3);
    std::vector<uint8_t> reference;
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.mode);
        mPool.shutdown();
        std::vector<uint32_t> texels(n * n);
        for (uint32_t y = 0; y < n; ++y)
            for (uint32_t x = 0; x < n; ++x) texels[y * n + x] = edge.texels[y * edge.size + x];
        const std::vector<uint8_t> first = post_process(texels, n, n, plain_camera(n, n, 0, c.mode));
        EXPECT_EQ(mPool.entry_count(), c.targets);
        backend::reset_command_buffer(mCmd);
        const std::vector<uint8_t> second = post_process(texels, n, n, plain_camera(n, n, 0, c.mode));
        EXPECT_EQ(mPool.entry_count(), c.targets);
        EXPECT_EQ(first, second);
        if (c.mode == 0) reference = first;
        if (c.mode == 4) {
            EXPECT_EQ(first, reference);  // multisampling was resolved before this pass
        }
        backend::reset_command_buffer(mCmd);
    }
}

// Grading puts a multisampled view's sky behind the geometry only when it
// reads the colour texel by texel: no anti-aliasing filter, no distortion
// table, no lateral aberration. Asked to otherwise, the pass refuses.
TEST_F(PostProcessTest, GradingCompositesTheSkyOnlyWhereItReadsTexelByTexel) {
    struct Case {
        const char* name;
        uint32_t mode;
        bool distortion, lateral, composites;
    };
    const Case cases[] = {{"off", 0, false, false, true},      {"msaa_4x", 4, false, false, true},
                          {"fxaa", 1, false, false, false},    {"smaa", 2, false, false, false},
                          {"distortion", 4, true, false, false}, {"lateral", 4, false, true, false}};
    const uint32_t n = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuCamera camera = plain_camera(n, n, 0, c.mode);
        if (c.distortion) {
            gpu_camera::set_distortion_lut_slot(camera, 0);
            gpu_camera::set_sampler_slot(camera, 0);
        }
        if (c.lateral) gpu_camera::set_lateral_scales(camera, float2(0.01f, -0.01f));
        EXPECT_EQ(mPass.composites_sky(camera), c.composites);
        if (c.composites) continue;
        start_pool(n, n);
        set_globals(0, n, n);
        PostProcessBindings b;
        b.globalConstants = mGlobals;
        b.cameras = camera_buffer({camera});
        SkyBindings sky;
        sky.globalConstants = mGlobals;
        sky.cameras = b.cameras;
        sky.envMaps = buffer(64, EGraphicsBufferType::GPU, 64);
        PostProcessArgs args;
        args.pool = &mPool;
        args.camera = &camera;
        args.commandBuffer = mCmd;
        args.inputColor = render_target(n, n, ETextureFormat::RG11B10_Float, ETextureFlags::UAV);
        args.outputTarget = render_target(n, n, ETextureFormat::RGBA8_SRGB);
        args.coverage = render_target(n, n, ETextureFormat::RG8);
        args.sky = &sky;
        EXPECT_FALSE(mPass.execute(args, b));
        backend::reset_command_buffer(mCmd);
    }
}

TEST_F(PostProcessTest, SmaaOnAnImageWithoutEdgesChangesNothing) {
    const uint32_t n = 32;
    std::vector<uint32_t> texels(n * n);
    // A gradient far below the edge threshold from pixel to pixel.
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) texels[y * n + x] = float3_to_r11g11b10f(float3(0.2f + 0.004f * x, 0.3f, 0.2f + 0.003f * y));
    const std::vector<uint8_t> plain = post_process(texels, n, n, plain_camera(n, n, 0, 0));
    backend::reset_command_buffer(mCmd);
    const std::vector<uint8_t> smaa = post_process(texels, n, n, plain_camera(n, n, 0, 2));
    EXPECT_EQ(plain, smaa);
}

}  // namespace
}  // namespace qel::test
