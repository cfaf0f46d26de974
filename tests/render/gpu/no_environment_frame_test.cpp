// A scene whose selected environment map does not exist, through the
// rendering server in every render mode (validation and synchronisation
// checks on): a sphere under a sun, with no environment map at all or with
// the index past the scene's one map. Every mode renders the frame with a
// black sky, lights the side the sun sees and leaves the other side black:
// no environment sends light. Frames are written as PNG (QEL_TEST_IMAGE_DIR
// or the test temporary directory).
#include <cmath>
#include <string>

#include "pipeline_frame_fixture.h"

namespace qel::test {
namespace {

constexpr uint32_t kSize = 64;

class NoEnvironmentFrameTest : public PipelineFrameFixtureOn<::testing::Test> {
protected:
    NoEnvironmentFrameTest() : PipelineFrameFixtureOn(kSize, ERenderMode::Forward) {}
};

const char* mode_name(ERenderMode mode) {
    switch (mode) {
        case ERenderMode::Forward: return "forward";
        case ERenderMode::FastPathTracer: return "fast";
        case ERenderMode::RefPathTracer: return "reference";
        default: return "debug";
    }
}

// The index each case selects names no map: the renderer takes it as it is
// given, and the "Env Lights" buffer has records past the scene's maps that
// must not be read as one.
TEST_F(NoEnvironmentFrameTest, SkyIsBlackAndOnlyTheSunLights) {
    struct Case {
        ERenderMode mode;
        bool sceneHasMap;  // one bright map, while the index names the one after it
    };
    const Case cases[] = {
        {ERenderMode::Forward, false},        {ERenderMode::FastPathTracer, false},
        {ERenderMode::RefPathTracer, false},  {ERenderMode::Debug, false},
        {ERenderMode::Forward, true},         {ERenderMode::FastPathTracer, true},
        {ERenderMode::RefPathTracer, true},
    };
    for (const Case& c : cases) {
        const std::string name =
            std::string("no_environment_") + mode_name(c.mode) + (c.sceneHasMap ? "_index_past_the_maps" : "");
        SCOPED_TRACE(name);
        Analytic a;
        a.hasGround = false;
        a.sphereRadius = 1.0f;
        SceneAsset scene(memory_globals::system_allocator());
        ASSERT_TRUE(scene.instanceArray.push_back(primitive(1, EPrimitiveType::Sphere, a.sphereCentre,
                                                            float3(1, 1, 1), float3(0.8f, 0.8f, 0.8f), 0.8f, 0)));
        const float3 travel = normalize_float3(float3(1.0f, -0.4f, -0.3f)), toLight = travel * -1.0f;
        ASSERT_TRUE(scene.lightArray.push_back(sun(travel, 3.0f)));
        if (c.sceneHasMap) {
            ASSERT_TRUE(scene.envMapArray.push_back(environment(1.0f)));
        }
        mEnvMapIndex = c.sceneHasMap ? 1 : 0;
        mServer->renderer().set_render_mode(c.mode);
        CameraAsset camera;
        camera.spp = 4;
        PinholeCamera pinhole;
        const float3 eye(0.4f, 0.3f, 2.6f);
        const Srgb8Frame frame = render(scene, camera, eye, a.sphereCentre - eye, pinhole);
        ASSERT_EQ(frame.rgba.size(), size_t(kSize) * kSize * 4);
        write_png_of(frame, name);

        uint32_t skyPixels = 0, litSky = 0, darkPixels = 0, litDark = 0, litPixels = 0, wrongLit = 0;
        for (uint32_t y = 0; y < kSize; ++y)
            for (uint32_t x = 0; x < kSize; ++x) {
                Hit hit;
                const int s = sure_shape(a, pinhole, x, y, 1.5f, &hit);
                const uint8_t* p = &frame.rgba[4 * (y * kSize + x)];
                const bool black = p[0] == 0 && p[1] == 0 && p[2] == 0;
                if (s == kNone) {
                    ++skyPixels;
                    litSky += black ? 0 : 1;
                    continue;
                }
                if (s != kSphere) continue;
                if (c.mode == ERenderMode::Debug) {
                    // The debug view shows the surface, not its lighting.
                    ++litPixels;
                    wrongLit += black ? 1 : 0;  // drawn, in any colour
                    continue;
                }
                const float facing = dot_float3(hit.normal, toLight);
                if (facing < -0.1f) {
                    ++darkPixels;
                    litDark += black ? 0 : 1;
                } else if (facing > 0.5f) {
                    ++litPixels;
                    // Lambert's law; the rough dielectric's highlight and
                    // Fresnel loss stay well within the tolerance.
                    const double diffuse = graded(0.8 / 3.14159265 * 3.0 * facing);
                    wrongLit += std::fabs(luminance(frame.linear(x, y)) / diffuse - 1.0) > 0.1 ? 1 : 0;
                }
            }
        ASSERT_GT(skyPixels, 500u);
        ASSERT_GT(litPixels, 100u);
        EXPECT_EQ(litSky, 0u) << "sky pixels that are not black";
        EXPECT_EQ(wrongLit, 0u) << "pixels of the sphere's lit side off what the sun alone gives";
        if (c.mode != ERenderMode::Debug) {
            ASSERT_GT(darkPixels, 100u);
            EXPECT_EQ(litDark, 0u) << "pixels of the side the sun does not see that are not black";
        }
    }
}

}  // namespace
}  // namespace qel::test
