// Whole frames through the rendering server (validation and synchronisation
// checks on): a scene file loaded by the asset system, rendered in Forward by
// the render pipeline at 1x and 4x multisampling, FXAA and SMAA, graded and
// read back as the caller sees it. The test computes the silhouettes, the sky,
// the lit and unlit faces and the directional light's shadow on its own, and
// the exposed, tone-mapped value of a constant environment that a white
// Lambertian plane must reflect. A frame that fails is written as PNG.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "asset_db/scene_json.h"
#include "core/math/quaternion.h"
#include "core/math/vector_math.h"
#include "frame_rays.h"
#include "grading_reference.h"
#include "processing/image_writer.h"
#include "render/scene/gpu_camera.h"
#include "render/components/readback_component.h"
#include "render/scene/rendering_scene.h"
#include "server_fixture.h"

namespace qel::test {
namespace {

constexpr uint32_t kSize = 256;

struct Srgb8Frame {
    std::vector<uint8_t> rgba;
    float3 linear(uint32_t x, uint32_t y) const {
        const uint8_t* p = &rgba[4 * (y * kSize + x)];
        return float3(float(grading::srgb_to_linear(p[0] / 255.0)), float(grading::srgb_to_linear(p[1] / 255.0)),
                      float(grading::srgb_to_linear(p[2] / 255.0)));
    }
};

float luminance(float3 c) { return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z; }

class PipelineFrameTest : public ServerTestOn<::testing::TestWithParam<EAntiAliasing>> {
protected:
    void SetUp() override {
        ServerTestOn::SetUp();
        ASSERT_TRUE(start_with_readback(kSize));
    }
    void TearDown() override {
        ServerTestOn::TearDown();
        EXPECT_EQ(engine.logger.count_containing("unknown binding"), 0u);
    }

    // A constant long-lat environment of radiance L as a Radiance HDR file.
    EnvironmentMapAsset environment(float radiance) {
        const uint32_t w = 256, h = 128;
        std::vector<float> texels(w * h * 3, radiance);
        const std::string path = mDir.path + "/sky.hdr";
        EXPECT_TRUE(write_hdr(path.c_str(), int32_t(w), int32_t(h), 3, texels.data()));
        EnvironmentMapAsset map;
        map.uuid = 50;
        map.texture = intern(path);
        return map;
    }
    InstanceAsset primitive(uint64_t uuid, EPrimitiveType type, float3 position, float3 scale, float3 albedo,
                            float roughness, float metalness) {
        InstanceAsset i;
        i.uuid = uuid;
        i.name = intern("shape" + std::to_string(uuid));
        i.type = EInstanceType::Primitive;
        i.data.primitive.type = type;
        i.position = position;
        i.scale = scale;
        MaterialAsset& m = i.matOverride;
        m.set_properties(EMaterialProperty::AlbedoColor);
        m.set_properties(EMaterialProperty::PerceptualRoughness);
        m.set_properties(EMaterialProperty::Metalness);
        m.albedoColor = float4(albedo.x, albedo.y, albedo.z, 1.0f);
        m.perceptualRoughness = roughness;
        m.metalness = metalness;
        return i;
    }
    // Writes the scene with one camera at `eye` looking along `forward`, loads
    // it, renders camera 0 with its environment and reads the frame back.
    Srgb8Frame render(SceneAsset& scene, float3 eye, float3 forward, PinholeCamera& pinhole) {
        CameraAsset camera;
        camera.position = eye;
        camera.rotation = quaternion_normalize(quaternion_from_to(float3(0, 0, -1), normalize_float3(forward)));
        camera.resolution = {kSize, kSize};
        camera.antiAliasing = GetParam();
        scene.cameraArray.push_back(camera);
        const std::string path = mDir.path + "/scene.json";
        EXPECT_TRUE(write_scene_json_file(scene, path.c_str(), true));
        Srgb8Frame frame;
        if (!mServer->load_scene(path.c_str())) {
            ADD_FAILURE() << "the scene file did not load";
            return frame;
        }
        mServer->renderer().set_env_map_index(0);
        EXPECT_TRUE(mServer->render_frame(0));
        EXPECT_EQ(mServer->last_frame_code(), uint32_t(RenderResult_Rendered));

        const GpuCamera& record = mServer->renderer().gpu_scene().cameras().get(0);
        const quaternion q = quaternion_normalize(gpu_camera::get_rotation(record));
        pinhole.position = eye;
        pinhole.right = quaternion_rotate(float3(1, 0, 0), q);
        pinhole.up = quaternion_rotate(float3(0, 1, 0), q);
        pinhole.back = quaternion_rotate(float3(0, 0, 1), q);
        pinhole.tanHalf = std::tan(gpu_camera::get_fov_y(record) * 0.5f);
        pinhole.aspect = 1.0f;
        pinhole.width = pinhole.height = kSize;
        mRecord = record;

        GraphicsBuffer* host = mServer->readback()->host_buffer();
        const uint8_t* bytes = static_cast<const uint8_t*>(backend::map_buffer(host));
        frame.rgba.assign(bytes, bytes + kSize * kSize * 4);
        backend::unmap_buffer(host);
        return frame;
    }
    // What the grading makes of a constant radiance, in linear output units.
    double graded(double radiance) const {
        const double e = grading::exposure(gpu_camera::get_aperture_f_stops(mRecord),
                                           gpu_camera::get_shutter_speed(mRecord), gpu_camera::get_iso(mRecord),
                                           gpu_camera::get_exposure_compensation(mRecord));
        const grading::Rgb c{radiance * e, radiance * e, radiance * e};
        switch (gpu_camera::get_tone_mapper(mRecord)) {
            case 1: return grading::reinhard(c).r;
            case 2: return grading::neutral(c).r;
            case 3: return grading::aces(c).r;
            default: return std::min(c.r, 1.0);
        }
    }
    void write_png_of(const Srgb8Frame& frame, const char* name) {
        const std::string path = ::testing::TempDir() + "pipeline_" + name + "_" +
                                 std::to_string(uint32_t(GetParam())) + ".png";
        if (write_png(path.c_str(), int32_t(kSize), int32_t(kSize), 4, frame.rgba.data(), 0))
            std::printf("frame written to %s\n", path.c_str());
    }

    GpuCamera mRecord{};
};

// A ground, a box and a sphere under a shadowing directional light and a dim
// constant sky: the background is the graded sky, the silhouettes, the lit
// and unlit faces and the shadow fall where the test's rays say.
TEST_P(PipelineFrameTest, SceneMatchesItsRays) {
    const float sky = 0.3125f;
    SceneAsset scene(memory_globals::system_allocator());
    Analytic a;
    a.boxCentre = float3(-0.8f, 0.5f, 0.0f);
    a.boxHalf = 0.5f;
    a.sphereCentre = float3(1.0f, 0.6f, 0.3f);
    a.sphereRadius = 0.6f;
    scene.instanceArray.push_back(
        primitive(1, EPrimitiveType::Plane, float3(0, 0, 0), float3(8, 1, 8), float3(0.8f, 0.8f, 0.8f), 0.6f, 0));
    scene.instanceArray.push_back(
        primitive(2, EPrimitiveType::Box, a.boxCentre, float3(1, 1, 1), float3(0.8f, 0.8f, 0.8f), 0.6f, 0));
    scene.instanceArray.push_back(primitive(3, EPrimitiveType::Sphere, a.sphereCentre, float3(0.6f, 0.6f, 0.6f),
                                            float3(0.9f, 0.2f, 0.1f), 0.4f, 0));
    const float3 travel = normalize_float3(float3(0.6f, -1.0f, 0.5f));
    const float3 toLight = travel * -1.0f;
    LightAsset sun;
    sun.uuid = 40;
    sun.type = ELightType::Directional;
    sun.intensity = 3.0f;
    sun.shadow = true;
    sun.data.directional.direction = travel;
    scene.lightArray.push_back(sun);
    scene.envMapArray.push_back(environment(sky));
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
                int blocked = -1;
                bool sure = true;
                for (float dx : {0.0f, -1.5f, 1.5f})
                    for (float dy : {0.0f, -1.5f, 1.5f}) {
                        const Hit g = a.cast(camera.ray(x + 0.5f + dx, y + 0.5f + dy));
                        const Hit h = a.cast({g.point + float3(0, 1e-3f, 0), toLight});
                        const int b = h.shape == kBox || h.shape == kSphere ? 1 : 0;
                        if (blocked >= 0 && b != blocked) sure = false;
                        blocked = b;
                    }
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
    scene.instanceArray.push_back(
        primitive(1, EPrimitiveType::Plane, float3(0, 0, 0), float3(8, 1, 8), float3(1, 1, 1), 0.5f, 0));
    scene.envMapArray.push_back(environment(L));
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
