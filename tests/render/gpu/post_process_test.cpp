// Post-processing on the software device: grading against CPU copies of the
// tone curves and the lookup-table path, and the two screen-space
// anti-aliasing filters against an analytic anti-aliased edge.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "grading_reference.h"
#include "post_fixture.h"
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
    // and inverts channels, so that axis order and texel-centre placement show.
    const uint32_t n = 5, w = 16, h = 16;
    auto table = [](double r, double g, double b) { return gr::Rgb{1.0 - r, b, 0.5 * g + 0.25}; };
    std::vector<float> lut;
    for (uint32_t z = 0; z < n; ++z)
        for (uint32_t y = 0; y < n; ++y)
            for (uint32_t x = 0; x < n; ++x) {
                const gr::Rgb v = table(x / double(n - 1), y / double(n - 1), z / double(n - 1));
                lut.insert(lut.end(), {float(v.r), float(v.g), float(v.b), 1.0f});
            }
    Texture* lutTexture = texture(ETextureDimension::Tex3D, n, n, n, ETextureFormat::RGBA32_Float);
    fill(lutTexture, lut.data(), lut.size() * 4, ETextureDimension::Tex3D);
    Sampler* sampler = linear_clamp_sampler();

    std::vector<uint32_t> texels(w * h);
    for (uint32_t i = 0; i < texels.size(); ++i)
        texels[i] = float3_to_r11g11b10f(float3((i % 16) / 15.0f, (i / 16) / 15.0f, 0.3f + 0.9f * (i % 7) / 6.0f));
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
        const gr::Rgb s = {gr::linear_to_srgb(std::clamp(c.r, 0.0, 1.0)), gr::linear_to_srgb(std::clamp(c.g, 0.0, 1.0)),
                           gr::linear_to_srgb(std::clamp(c.b, 0.0, 1.0))};
        const gr::Rgb t = table(s.r, s.g, s.b);
        const gr::Rgb v = stored({gr::srgb_to_linear(t.r), gr::srgb_to_linear(t.g), gr::srgb_to_linear(t.b)});
        const uint8_t expected[3] = {output_byte(v.r), output_byte(v.g), output_byte(v.b)};
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(out[i * 4 + k]) - int(expected[k])));
    }
    EXPECT_LE(worst, 2) << "largest difference in sRGB levels";
    if (worst > 2) save_png("grading_lut", w, h, out);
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
    double slope;
    double maxErrorRatio;  // of the aliased image's error
};

TEST_F(PostProcessTest, ScreenSpaceFiltersApproachTheAnalyticEdgeAndKeepFlatRegions) {
    const EdgeCase cases[] = {
        {"fxaa_shallow", 1, 0.23, 0.5},
        {"fxaa_steep", 1, 3.7, 0.5},
        {"smaa_shallow", 2, 0.23, 0.4},
        {"smaa_steep", 2, 3.7, 0.4},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const EdgeImage edge(c.slope > 1 ? -80.0 : 20.0, c.slope);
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
