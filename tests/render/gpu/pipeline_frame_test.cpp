// Whole frames through the rendering server (validation and synchronisation
// checks on): a scene file loaded by the asset system, rendered in Forward by
// the render pipeline at 1x and 4x multisampling, FXAA and SMAA, graded and
// read back as the caller sees it. The test computes the silhouettes, the sky,
// the lit and unlit faces and the directional light's shadow on its own, and
// the exposed, tone-mapped value of a constant environment that a white
// Lambertian plane must reflect. A frame that fails is written as PNG.
#include "pipeline_frame_fixture.h"

namespace qel::test {
namespace {

constexpr uint32_t kSize = 256;

using FrameFixture = PipelineFrameFixtureOn<::testing::TestWithParam<EAntiAliasing>>;

class PipelineFrameTest : public FrameFixture {
protected:
    PipelineFrameTest() : FrameFixture(kSize, ERenderMode::Forward) {}
    Srgb8Frame render(SceneAsset& scene, float3 eye, float3 forward, PinholeCamera& pinhole) {
        CameraAsset camera;
        camera.antiAliasing = GetParam();
        return FrameFixture::render(scene, camera, eye, forward, pinhole);
    }
    void write_png_of(const Srgb8Frame& frame, const char* name) {
        FrameFixture::write_png_of(frame, std::string("pipeline_") + name + "_" +
                                                      std::to_string(uint32_t(GetParam())));
    }
};

// A ground, a box and a sphere under a shadowing directional light and a dim
// constant sky: the background is the graded sky, the silhouettes, the lit
// and unlit faces and the shadow fall where the test's rays say.
TEST_P(PipelineFrameTest, SceneMatchesItsRays) {
    const float sky = 0.3125f;
    SceneAsset scene(memory_globals::system_allocator());
    const float3 travel = normalize_float3(float3(0.6f, -1.0f, 0.5f));
    const float3 toLight = travel * -1.0f;
    const Analytic a = first_frames_scene(scene, sky, travel);
    PinholeCamera camera;
    const Srgb8Frame frame = render(scene, float3(1.2f, 3.4f, 5.0f), float3(-1.2f, -3.0f, -5.0f), camera);
    ASSERT_EQ(frame.rgba.size(), size_t(kSize) * kSize * 4);

    const float skyOut = float(graded(sky));
    // 8-bit sRGB steps are below 1% of the value from about 0.02 up.
    auto is_sky = [&](float3 c) {
        return std::fabs(c.x - skyOut) <= 0.02f * skyOut && std::fabs(c.y - skyOut) <= 0.02f * skyOut &&
               std::fabs(c.z - skyOut) <= 0.02f * skyOut;
    };
    uint32_t background = 0, objects = 0, wrongBackground = 0, undrawn = 0;
    std::vector<float> top, away, litGround, shadowGround;
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            Hit hit;
            const int s = sure_shape(a, camera, x, y, 1.5f, &hit);
            const float3 c = frame.linear(x, y);
            if (s == kNone) {
                ++background;
                wrongBackground += is_sky(c) ? 0 : 1;
                continue;
            }
            if (s < 0) continue;
            ++objects;
            // Screen-space filters blend across face and shadow edges, where a
            // mix may match the sky: only pixels inside one face and one side
            // of the shadow count.
            bool oneFace = true;
            for (float dx : {-1.5f, 1.5f})
                for (float dy : {-1.5f, 1.5f}) {
                    const Hit h = a.cast(camera.ray(x + 0.5f + dx, y + 0.5f + dy));
                    oneFace = oneFace && dot_float3(h.normal, hit.normal) > 0.99f;
                }
            if (s == kBox && hit.normal.y > 0.5f) top.push_back(luminance(c));
            if (s == kBox && dot_float3(hit.normal, toLight) < -0.1f) away.push_back(luminance(c));
            if (s == kGround) {
                const int blocked = sure_shadow(a, camera, x, y, toLight);
                const bool sure = blocked >= 0;
                if (sure) (blocked ? shadowGround : litGround).push_back(luminance(c));
                oneFace = oneFace && sure;
            }
            undrawn += oneFace && is_sky(c) ? 1 : 0;
        }
    }
    auto mean = [](const std::vector<float>& v) {
        double s = 0;
        for (float f : v) s += f;
        return v.empty() ? 0.0 : s / v.size();
    };
    EXPECT_GT(background, 5000u);
    EXPECT_GT(objects, 20000u);
    EXPECT_EQ(wrongBackground, 0u) << "background pixels differ from the graded sky " << skyOut;
    EXPECT_EQ(undrawn, 0u) << "pixels the shapes cover show the sky";
    ASSERT_GT(top.size(), 100u);
    ASSERT_GT(away.size(), 100u);
    EXPECT_GT(mean(top), mean(away) * 1.5) << "the lit top face is not brighter than the unlit side";
    ASSERT_GT(shadowGround.size(), 300u);
    ASSERT_GT(litGround.size(), 3000u);
    EXPECT_LT(*std::max_element(shadowGround.begin(), shadowGround.end()),
              *std::min_element(litGround.begin(), litGround.end()))
        << "the shadow is not where the test's rays put it";
    if (HasFailure()) write_png_of(frame, "scene");
}

// A white Lambertian plane under a constant white environment of radiance L
// and no lights reads back the exposed, tone-mapped L, as does the sky.
TEST_P(PipelineFrameTest, WhitePlaneUnderAConstantSkyReadsBackTheGradedSky) {
    const float L = 1.515625f;
    SceneAsset scene(memory_globals::system_allocator());
    ASSERT_TRUE(scene.instanceArray.push_back(
        primitive(1, EPrimitiveType::Plane, float3(0, 0, 0), float3(8, 1, 8), float3(1, 1, 1), 0.5f, 0)));
    ASSERT_TRUE(scene.envMapArray.push_back(environment(L)));
    Analytic a;
    PinholeCamera camera;
    const Srgb8Frame frame = render(scene, float3(0.3f, 3.0f, 4.0f), float3(-0.3f, -2.2f, -4.0f), camera);
    ASSERT_EQ(frame.rgba.size(), size_t(kSize) * kSize * 4);
    const float expected = float(graded(L));
    ASSERT_GT(expected, 0.05f);
    uint32_t planePixels = 0, off = 0;
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            const int s = sure_shape(a, camera, x, y, 1.5f, nullptr);
            if (s != kGround && s != kNone) continue;
            planePixels += s == kGround ? 1 : 0;
            const float3 c = frame.linear(x, y);
            for (float v : {c.x, c.y, c.z}) off += std::fabs(v - expected) > 0.02f * expected ? 1 : 0;
        }
    EXPECT_GT(planePixels, 10000u);
    EXPECT_EQ(off, 0u) << "channels off the graded radiance " << expected << " by more than 2%";
    if (HasFailure()) write_png_of(frame, "white_plane");
}

INSTANTIATE_TEST_SUITE_P(AntiAliasing, PipelineFrameTest,
                         ::testing::Values(EAntiAliasing::Off, EAntiAliasing::MSAA_4x, EAntiAliasing::FXAA,
                                           EAntiAliasing::SMAA),
                         [](const ::testing::TestParamInfo<EAntiAliasing>& info) {
                             switch (info.param) {
                                 case EAntiAliasing::MSAA_4x: return std::string("Msaa4x");
                                 case EAntiAliasing::FXAA: return std::string("Fxaa");
                                 case EAntiAliasing::SMAA: return std::string("Smaa");
                                 default: return std::string("Off");
                             }
                         });

}  // namespace
}  // namespace qel::test
