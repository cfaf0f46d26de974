// Both path tracers through the rendering server where a surface meets what
// the viewer sees of it: normal maps that turn the shading normal away from a
// viewer in front of the face, and the sky along a silhouette after
// denoising. Frames are written as PNG (QEL_TEST_IMAGE_DIR or the test
// temporary directory).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "pipeline_frame_fixture.h"
#include "processing/image_writer.h"

namespace qel::test {
namespace {

constexpr uint32_t kSize = 64;

class PathTracerFrameTest : public PipelineFrameFixtureOn<::testing::Test> {
protected:
    PathTracerFrameTest() : PipelineFrameFixtureOn(kSize, ERenderMode::RefPathTracer) {}

    Srgb8Frame render_in(ERenderMode mode, SceneAsset& scene, CameraAsset camera, float3 eye, float3 forward,
                         PinholeCamera& pinhole) {
        mServer->renderer().set_render_mode(mode);
        return render(scene, camera, eye, forward, pinhole);
    }

    // A 4 x 4 normal map whose quadrants tilt the normal 60 degrees towards
    // +u, -u, +v and -v: every face has parts turned away from any viewer.
    StringId tilted_normal_map() {
        const uint32_t n = 4;
        const float s = std::sin(1.0471976f), c = std::cos(1.0471976f);
        const float3 tilts[4] = {float3(s, 0, c), float3(-s, 0, c), float3(0, s, c), float3(0, -s, c)};
        std::vector<uint8_t> texels;
        for (uint32_t y = 0; y < n; ++y)
            for (uint32_t x = 0; x < n; ++x) {
                const float3 t = tilts[(y >= n / 2 ? 2 : 0) + (x >= n / 2 ? 1 : 0)];
                for (float v : {t.x, t.y, t.z}) texels.push_back(uint8_t((v * 0.5f + 0.5f) * 255.0f + 0.5f));
            }
        const std::string path = mDir.path + "/tilted_normals.png";
        EXPECT_TRUE(write_png(path.c_str(), int32_t(n), int32_t(n), 3, texels.data(), 0));
        return intern(path);
    }

    // A long-lat sky (top row straight up) brightening from the horizon up.
    EnvironmentMapAsset gradient_sky() {
        const uint32_t w = 128, h = 64;
        std::vector<float> texels;
        for (uint32_t j = 0; j < h; ++j) {
            const float up = std::cos((j + 0.5f) / h * 3.14159265f);
            const float3 c = float3(0.15f, 0.2f, 0.3f) + float3(0.1f, 0.2f, 0.35f) * std::max(up, 0.0f);
            for (uint32_t i = 0; i < w; ++i) texels.insert(texels.end(), {c.x, c.y, c.z});
        }
        const std::string path = mDir.path + "/gradient_sky.hdr";
        EXPECT_TRUE(write_hdr(path.c_str(), int32_t(w), int32_t(h), 3, texels.data()));
        EnvironmentMapAsset map;
        map.uuid = 50;
        map.texture = intern(path);
        return map;
    }
};

const char* mode_name(ERenderMode mode) { return mode == ERenderMode::RefPathTracer ? "reference" : "fast"; }

double mean_of(const std::vector<float>& v) {
    double s = 0.0;
    for (float f : v) s += f;
    return v.empty() ? 0.0 : s / double(v.size());
}

// A normal-mapped box on a grey ground under a sun and, without an
// environment map, a black sky. The faces turned away from the sun see only
// what the ground sends back; where the map turns the shading normal away
// from the camera, a path must still weigh its samples as the surface the
// camera sees: no pixel of those faces may clip, while the lit top stays
// brighter than them.
TEST_F(PathTracerFrameTest, NormalMapsTurnedFromTheViewerAddNoFireflies) {
    struct Case {
        ERenderMode mode;
        uint32_t spp;
    };
    for (const Case& c : {Case{ERenderMode::RefPathTracer, 64}, Case{ERenderMode::FastPathTracer, 64}}) {
        SCOPED_TRACE(mode_name(c.mode));
        Analytic a;
        a.boxCentre = float3(0.0f, 0.75f, 0.0f);
        a.boxHalf = 0.75f;
        SceneAsset scene(memory_globals::system_allocator());
        ASSERT_TRUE(scene.instanceArray.push_back(primitive(1, EPrimitiveType::Plane, float3(0, 0, 0),
                                                            float3(8, 1, 8), float3(0.8f, 0.8f, 0.8f), 1.0f, 0)));
        InstanceAsset box = primitive(2, EPrimitiveType::Box, a.boxCentre, float3(1.5f, 1.5f, 1.5f),
                                      float3(0.8f, 0.8f, 0.8f), 0.35f, 0);
        box.matOverride.set_properties(EMaterialProperty::NormalTexture);
        box.matOverride.normalTexture = tilted_normal_map();
        ASSERT_TRUE(scene.instanceArray.push_back(box));
        const float3 travel = normalize_float3(float3(0.6f, -1.0f, 0.5f)), toLight = travel * -1.0f;
        ASSERT_TRUE(scene.lightArray.push_back(sun(travel, 5.0f)));
        CameraAsset camera;
        camera.spp = c.spp;
        PinholeCamera pinhole;
        const float3 eye(2.0f, 2.2f, 2.6f);
        const Srgb8Frame frame = render_in(c.mode, scene, camera, eye, a.boxCentre - eye, pinhole);
        ASSERT_EQ(frame.rgba.size(), size_t(kSize) * kSize * 4);
        write_png_of(frame, std::string("normal_mapped_box_") + mode_name(c.mode));

        uint32_t clipped = 0;
        std::vector<float> unlit, top;
        for (uint32_t y = 0; y < kSize; ++y)
            for (uint32_t x = 0; x < kSize; ++x) {
                Hit hit;
                if (sure_shape(a, pinhole, x, y, 1.0f, &hit) != kBox) continue;
                const float3 l = frame.linear(x, y);
                if (hit.normal.y > 0.5f) top.push_back(luminance(l));
                if (dot_float3(hit.normal, toLight) >= -0.1f) continue;
                unlit.push_back(luminance(l));
                const uint8_t* p = &frame.rgba[4 * (y * kSize + x)];
                clipped += p[0] == 255 || p[1] == 255 || p[2] == 255 ? 1 : 0;
            }
        ASSERT_GT(unlit.size(), 300u);
        ASSERT_GT(top.size(), 100u);
        EXPECT_EQ(clipped, 0u) << "clipped pixels on the faces turned away from the sun";
        EXPECT_GT(mean_of(top), 1.5 * mean_of(unlit)) << "the lit top is not brighter than the faces in shade";
    }
}

// A box against a sky that brightens upwards, one sample per pixel,
// denoised: no pixel along the silhouette falls well below both the box and
// the sky beside it. Were the missed samples black to the filter, it would
// pull the box's edge pixels towards black: a dotted dark outline.
TEST_F(PathTracerFrameTest, DenoisedSilhouettesKeepTheSkyBehindThem) {
    ASSERT_TRUE(mServer->renderer().pipeline().denoiser().is_enabled());
    for (ERenderMode mode : {ERenderMode::RefPathTracer, ERenderMode::FastPathTracer}) {
        SCOPED_TRACE(mode_name(mode));
        Analytic a;
        a.hasGround = false;
        a.boxCentre = float3(0.0f, 0.0f, 0.0f);
        a.boxHalf = 0.5f;
        SceneAsset scene(memory_globals::system_allocator());
        ASSERT_TRUE(scene.instanceArray.push_back(primitive(1, EPrimitiveType::Box, a.boxCentre, float3(1, 1, 1),
                                                            float3(0.8f, 0.8f, 0.8f), 1.0f, 0)));
        ASSERT_TRUE(scene.envMapArray.push_back(gradient_sky()));
        CameraAsset camera;
        camera.spp = 1;
        camera.denoise = true;
        PinholeCamera pinhole;
        const float3 eye(1.2f, 1.0f, 2.2f);
        const Srgb8Frame frame = render_in(mode, scene, camera, eye, a.boxCentre - eye, pinhole);
        ASSERT_EQ(frame.rgba.size(), size_t(kSize) * kSize * 4);
        write_png_of(frame, std::string("denoised_silhouette_") + mode_name(mode));

        std::vector<int> shape(size_t(kSize) * kSize);
        for (uint32_t y = 0; y < kSize; ++y)
            for (uint32_t x = 0; x < kSize; ++x) shape[y * kSize + x] = sure_shape(a, pinhole, x, y, 1.0f, nullptr);
        uint32_t ring = 0, dark = 0;
        for (int y = 2; y < int(kSize) - 2; ++y)
            for (int x = 2; x < int(kSize) - 2; ++x) {
                if (shape[y * kSize + x] != -2) continue;
                // The box and the sky beside it: what the pixels two steps
                // around it surely show.
                std::vector<float> box, sky;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx) {
                        const int s = shape[(y + dy) * kSize + (x + dx)];
                        const float l = luminance(frame.linear(uint32_t(x + dx), uint32_t(y + dy)));
                        if (s == kBox) box.push_back(l);
                        if (s == kNone) sky.push_back(l);
                    }
                if (box.empty() || sky.empty()) continue;
                ++ring;
                const double lowest = 0.6 * std::min(mean_of(box), mean_of(sky));
                if (luminance(frame.linear(uint32_t(x), uint32_t(y))) < lowest) ++dark;
            }
        ASSERT_GT(ring, 60u);
        EXPECT_EQ(dark, 0u) << "silhouette pixels darker than both the box and the sky beside them";
    }
}

}  // namespace
}  // namespace qel::test
