// The fast path tracer through the rendering server (validation and
// synchronisation checks on), at 1x and 4x multisampling: the first-frames
// scene against the test's own rays, a glTF model of Debian's
// assimp-testmodels, the fall-back to Forward of a scene without instances,
// and region means against Mitsuba 3 rendering the same camera, constant
// environment, directional light and Lambert and GGX materials, and the
// denoised frame against many samples. Frames are
// written as PNG (QEL_TEST_IMAGE_DIR or the test temporary directory).
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include "pipeline_frame_fixture.h"

namespace qel::test {
namespace {

constexpr uint32_t kSize = 64;

using FrameFixture = PipelineFrameFixtureOn<::testing::TestWithParam<EAntiAliasing>>;

class FastPathTracerFrameTest : public FrameFixture {
protected:
    FastPathTracerFrameTest() : FrameFixture(kSize, ERenderMode::FastPathTracer) {}
    Srgb8Frame render(SceneAsset& scene, float3 eye, float3 forward, PinholeCamera& pinhole, uint32_t spp) {
        CameraAsset camera;
        camera.antiAliasing = GetParam();
        camera.spp = spp;
        return FrameFixture::render(scene, camera, eye, forward, pinhole);
    }
    std::string name(const char* what) const {
        return std::string("fpt_") + what + (GetParam() == EAntiAliasing::MSAA_4x ? "_4x" : "_1x");
    }
};

double mean(const std::vector<float>& v) {
    double s = 0;
    for (float f : v) s += f;
    return v.empty() ? 0.0 : s / double(v.size());
}

// The first frames' scene: a ground, a box and a sphere under a shadowing
// directional light and a dim constant sky. The background is the graded
// sky, the shapes are drawn where the rays put them, the lit top of the box
// is brighter than its far side and the shadow darker than the lit ground.
TEST_P(FastPathTracerFrameTest, SceneMatchesItsRays) {
    const float sky = 0.3125f;
    SceneAsset scene(memory_globals::system_allocator());
    const float3 travel = normalize_float3(float3(0.6f, -1.0f, 0.5f));
    const float3 toLight = travel * -1.0f;
    const Analytic a = first_frames_scene(scene, sky, travel);
    PinholeCamera camera;
    const Srgb8Frame frame = render(scene, float3(1.2f, 3.4f, 5.0f), float3(-1.2f, -3.0f, -5.0f), camera, 4);
    ASSERT_EQ(frame.rgba.size(), size_t(kSize) * kSize * 4);
    write_png_of(frame, name("scene"));

    const float skyOut = float(graded(sky));
    auto is_sky = [&](float3 c) {
        return std::fabs(c.x - skyOut) <= 0.02f * skyOut && std::fabs(c.y - skyOut) <= 0.02f * skyOut &&
               std::fabs(c.z - skyOut) <= 0.02f * skyOut;
    };
    uint32_t background = 0, wrongBackground = 0, objects = 0, black = 0;
    std::vector<float> top, away, litGround, shadowGround;
    for (uint32_t y = 0; y < kSize; ++y)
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
            black += luminance(c) < 1e-3f ? 1 : 0;
            if (s == kBox && hit.normal.y > 0.5f) top.push_back(luminance(c));
            if (s == kBox && dot_float3(hit.normal, toLight) < -0.1f) away.push_back(luminance(c));
            if (s == kGround) {
                const int blocked = sure_shadow(a, camera, x, y, toLight);
                if (blocked >= 0) (blocked ? shadowGround : litGround).push_back(luminance(c));
            }
        }
    EXPECT_GT(background, 200u);
    EXPECT_GT(objects, 1500u);
    EXPECT_EQ(wrongBackground, 0u) << "background pixels differ from the graded sky " << skyOut;
    EXPECT_EQ(black, 0u) << "covered pixels without light";
    ASSERT_GT(top.size(), 10u);
    ASSERT_GT(away.size(), 10u);
    EXPECT_GT(mean(top), mean(away) * 1.5) << "the lit top face is not brighter than the unlit side";
    ASSERT_GT(shadowGround.size(), 20u);
    ASSERT_GT(litGround.size(), 200u);
    EXPECT_LT(mean(shadowGround), 0.6 * mean(litGround)) << "the shadow is not where the test's rays put it";
}

// A real glTF model (ClearCoatTest of Debian's assimp-testmodels, with its
// textures) renders with lighting where it stands and the sky around it.
TEST_P(FastPathTracerFrameTest, GltfModelRenders) {
    const std::filesystem::path source = "/usr/share/assimp/models/glTF2/ClearCoat-glTF";
    if (!std::filesystem::exists(source / "ClearCoatTest.gltf")) GTEST_SKIP() << "assimp-testmodels is not installed";
    std::filesystem::copy(source, std::filesystem::path(mDir.path) / "ClearCoat-glTF",
                          std::filesystem::copy_options::recursive);
    SceneAsset scene(memory_globals::system_allocator());
    InstanceAsset model;
    model.uuid = 1;
    model.name = intern("model");
    model.type = EInstanceType::Mesh;
    model.data.mesh.uri = intern("ClearCoat-glTF/ClearCoatTest.gltf");
    // The import maps file axes (x, y, z) to (-z, y, x); turn the model back.
    model.rotation = quaternion(0.0f, std::sqrt(0.5f), 0.0f, std::sqrt(0.5f));
    ASSERT_TRUE(scene.instanceArray.push_back(model));
    ASSERT_TRUE(scene.lightArray.push_back(sun(normalize_float3(float3(-0.3f, -0.5f, -1.0f)), 3.0f)));
    const float sky = 0.3125f;  // exact in the colour target's 10- and 11-bit floats
    ASSERT_TRUE(scene.envMapArray.push_back(environment(sky)));
    PinholeCamera camera;
    const Srgb8Frame frame = render(scene, float3(-2.13f, 0.3f, 13.5f), float3(0, 0, -1), camera, 2);
    ASSERT_EQ(frame.rgba.size(), size_t(kSize) * kSize * 4);
    write_png_of(frame, name("clearcoat"));
    const float skyOut = float(graded(sky));
    uint32_t covered = 0, corners = 0, cornerSky = 0;
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            const float3 c = frame.linear(x, y);
            const bool isSky = std::fabs(c.x - skyOut) <= 0.02f * skyOut && std::fabs(c.y - skyOut) <= 0.02f * skyOut &&
                              std::fabs(c.z - skyOut) <= 0.02f * skyOut;
            if ((x < 3 || x >= kSize - 3) && (y < 3 || y >= kSize - 3)) {
                ++corners;
                cornerSky += isSky ? 1 : 0;
            } else if (!isSky) {
                ++covered;
            }
        }
    EXPECT_EQ(cornerSky, corners) << "the frame's corners show something other than the sky";
    EXPECT_GT(covered, kSize * kSize / 10) << "the model covers too little of the frame";
}

// A scene without instances renders in Forward: the same bytes as Forward.
TEST_P(FastPathTracerFrameTest, SceneWithoutInstancesFallsBackToForward) {
    SceneAsset scene(memory_globals::system_allocator());
    ASSERT_TRUE(scene.envMapArray.push_back(environment(0.5f)));
    PinholeCamera camera;
    const Srgb8Frame fast = render(scene, float3(0, 1, 3), float3(0, 0.2f, -1), camera, 4);
    mServer->renderer().set_render_mode(ERenderMode::Forward);
    ASSERT_TRUE(mServer->render_frame(0));
    EXPECT_EQ(read_back(), fast.rgba);
}

// Region means against Mitsuba 3 (scalar_rgb, tests/render/gpu/mitsuba_reference.py)
// rendering the same camera, constant environment, directional light, a
// white Lambertian ground, a GGX metal sphere and a coloured box. The
// frame's bytes are turned back into radiance through the test's own
// grading (tone mapper off, so the exposed value clipped at 1); the means of
// the lit ground, the shadowed ground, the sphere and the box's top agree
// within 15% (they came within 11%, the shadowed ground the furthest): loose enough for the renderer's 4% specular coat on the
// dielectrics and its Schlick Fresnel on the metal, which the reference
// leaves out, and for 8-bit output.
TEST_P(FastPathTracerFrameTest, RegionMeansMatchMitsuba) {
    const float L = 0.25f, irradiance = 1.5f;
    SceneAsset scene(memory_globals::system_allocator());
    Analytic a;
    a.boxCentre = float3(-0.9f, 0.5f, 0.0f);
    a.boxHalf = 0.5f;
    a.sphereCentre = float3(0.9f, 0.6f, 0.2f);
    a.sphereRadius = 0.6f;
    struct ShapeDesc {
        const char* type;
        EPrimitiveType primitive;
        float3 position, scale, albedo;
        float roughness, metalness;
    };
    const ShapeDesc shapes[] = {
        {"plane", EPrimitiveType::Plane, float3(0, 0, 0), float3(8, 1, 8), float3(0.8f, 0.8f, 0.8f), 1.0f, 0.0f},
        {"box", EPrimitiveType::Box, a.boxCentre, float3(1, 1, 1), float3(0.7f, 0.45f, 0.2f), 1.0f, 0.0f},
        {"sphere", EPrimitiveType::Sphere, a.sphereCentre, float3(0.6f, 0.6f, 0.6f), float3(0.9f, 0.9f, 0.9f), 0.5f,
         1.0f},
    };
    uint64_t uuid = 1;
    for (const ShapeDesc& d : shapes)
        ASSERT_TRUE(scene.instanceArray.push_back(
            primitive(uuid++, d.primitive, d.position, d.scale, d.albedo, d.roughness, d.metalness)));
    const float3 travel = normalize_float3(float3(0.6f, -1.0f, 0.5f));
    ASSERT_TRUE(scene.lightArray.push_back(sun(travel, irradiance)));
    ASSERT_TRUE(scene.envMapArray.push_back(environment(L)));
    const float3 eye(1.2f, 3.4f, 5.0f), forward(-1.2f, -3.0f, -5.0f);
    PinholeCamera camera;
    const Srgb8Frame frame = render(scene, eye, forward, camera, 32);
    ASSERT_EQ(frame.rgba.size(), size_t(kSize) * kSize * 4);
    write_png_of(frame, name("mitsuba_scene"));

    // The reference in the renderer's own terms; the script converts.
    auto vec = [](float3 v) {
        return "[" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + "]";
    };
    std::string json = "{\"size\": " + std::to_string(kSize) + ", \"spp\": 256, \"max_depth\": 4, \"fov_y\": " +
                       std::to_string(2.0f * std::atan(camera.tanHalf)) + ", \"eye\": " + vec(eye) +
                       ", \"forward\": " + vec(forward) + ", \"up\": " + vec(camera.up) +
                       ", \"environment\": " + std::to_string(L) + ", \"sun_travel\": " + vec(travel) +
                       ", \"sun_irradiance\": " + std::to_string(irradiance) + ", \"shapes\": [";
    for (const ShapeDesc& d : shapes)
        json += std::string(&d == shapes ? "" : ", ") + "{\"type\": \"" + d.type + "\", \"position\": " +
                vec(d.position) + ", \"scale\": " + vec(d.scale) + ", \"albedo\": " + vec(d.albedo) +
                ", \"roughness\": " + std::to_string(d.roughness) + ", \"metalness\": " +
                std::to_string(d.metalness) + "}";
    json += "]}";
    const std::string scenePath = mDir.path + "/mitsuba.json", imagePath = mDir.path + "/mitsuba.raw";
    std::ofstream(scenePath) << json;
    const std::string command = std::string(QEL_REFERENCE_PYTHON) + " " + QEL_SOURCE_DIR +
                                "/tests/render/gpu/mitsuba_reference.py " + scenePath + " " + imagePath;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<float> reference(size_t(kSize) * kSize * 3);
    std::ifstream(imagePath, std::ios::binary)
        .read(reinterpret_cast<char*>(reference.data()), std::streamsize(reference.size() * sizeof(float)));

    const double e = exposure();
    enum Region { kLitGround, kShadowGround, kSphereRegion, kBoxTop, kRegions };
    const char* names[kRegions] = {"lit ground", "shadowed ground", "sphere", "box top"};
    std::vector<float> ours[kRegions], theirs[kRegions];
    uint32_t clipped = 0;
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            Hit hit;
            const int s = sure_shape(a, camera, x, y, 1.5f, &hit);
            int region = -1;
            if (s == kSphere) region = kSphereRegion;
            if (s == kBox && hit.normal.y > 0.5f) region = kBoxTop;
            if (s == kGround) {
                const Hit h = a.cast({hit.point + float3(0, 1e-3f, 0), travel * -1.0f});
                region = h.shape == kNone ? kLitGround : kShadowGround;
            }
            if (region < 0) continue;
            const float3 c = frame.linear(x, y);
            // The sun's highlight on the sphere saturates; both sides leave it out.
            if (std::max(c.x, std::max(c.y, c.z)) > 0.98f) {
                ++clipped;
                continue;
            }
            ours[region].push_back(float(luminance(c) / e));
            const float* r = &reference[3 * (y * kSize + x)];
            theirs[region].push_back(luminance(float3(r[0], r[1], r[2])));
        }
    EXPECT_LT(clipped, 8u) << "the exposure clips the scene; the comparison needs linear output";
    for (int region = 0; region < kRegions; ++region) {
        ASSERT_GT(ours[region].size(), 8u) << names[region];
        const double o = mean(ours[region]), t = mean(theirs[region]);
        EXPECT_NEAR(o, t, 0.15 * t) << names[region] << ": ours " << o << ", Mitsuba " << t;
        std::printf("%s: ours %.4f, Mitsuba %.4f\n", names[region], o, t);
    }
}

// Clipped materials in ray queries, in this mode and in Forward: a box whose
// material is clipped everywhere (alpha 0, below its cut-off) is neither drawn
// nor casts a shadow, while a clipped box that passes its cut-off (its
// instance equally non-opaque) is drawn and shadows the ground.
TEST_P(FastPathTracerFrameTest, ClippedCastersShadowOnlyWhereTheyAreSolid) {
    SceneAsset scene(memory_globals::system_allocator());
    ASSERT_TRUE(scene.instanceArray.push_back(
        primitive(1, EPrimitiveType::Plane, float3(0, 0, 0), float3(8, 1, 8), float3(0.8f, 0.8f, 0.8f), 1.0f, 0)));
    const float3 cut(-1.2f, 0.5f, -0.6f), solid(1.2f, 0.5f, -0.6f);
    for (const auto& [uuid, centre, alpha] : {std::tuple{2, cut, 0.0f}, std::tuple{3, solid, 1.0f}}) {
        InstanceAsset box = primitive(uint64_t(uuid), EPrimitiveType::Box, centre, float3(1, 1, 1),
                                      float3(0.8f, 0.8f, 0.8f), 1.0f, 0);
        box.matOverride.set_properties(EMaterialProperty::Clipping);
        box.matOverride.set_properties(EMaterialProperty::CutOffValue);
        box.matOverride.clipping = EMaterialClipping::On;
        box.matOverride.cutOff = 0.5f;
        box.matOverride.albedoColor.w = alpha;
        ASSERT_TRUE(scene.instanceArray.push_back(box));
    }
    const float3 travel = normalize_float3(float3(0.0f, -1.0f, 0.8f));
    ASSERT_TRUE(scene.lightArray.push_back(sun(travel, 3.0f)));
    ASSERT_TRUE(scene.envMapArray.push_back(environment(0.05f)));
    PinholeCamera camera;
    Srgb8Frame frames[2];
    frames[0] = render(scene, float3(0.0f, 6.0f, 0.5f), float3(0, -1, -0.02f), camera, 2);
    mServer->renderer().set_render_mode(ERenderMode::Forward);
    ASSERT_TRUE(mServer->render_frame(0));
    frames[1] = frames[0];
    frames[1].rgba = read_back();

    // The camera sees only the solid box; the light is blocked by either box
    // as the test's rays say.
    Analytic seen, cutBox, solidBox;
    seen.boxCentre = solidBox.boxCentre = solid;
    cutBox.boxCentre = cut;
    seen.boxHalf = cutBox.boxHalf = solidBox.boxHalf = 0.5f;
    cutBox.hasGround = solidBox.hasGround = false;
    for (int mode = 0; mode < 2; ++mode) {
        const char* label = mode == 0 ? "FastPathTracer" : "Forward";
        write_png_of(frames[mode], name(mode == 0 ? "clipped_fast" : "clipped_forward"));
        std::vector<float> underCut, underSolid, open;
        for (uint32_t y = 0; y < kSize; ++y)
            for (uint32_t x = 0; x < kSize; ++x) {
                if (sure_shape(seen, camera, x, y, 1.5f, nullptr) != kGround) continue;
                const int blocker = sure_class(seen, camera, x, y, [&](const Hit& g) {
                    const Ray toLight{g.point + float3(0, 1e-3f, 0), travel * -1.0f};
                    return cutBox.cast(toLight).shape == kBox ? 1 : solidBox.cast(toLight).shape == kBox ? 2 : 0;
                });
                if (blocker < 0) continue;
                const float l = luminance(frames[mode].linear(x, y));
                (blocker == 1 ? underCut : blocker == 2 ? underSolid : open).push_back(l);
            }
        ASSERT_GT(underCut.size(), 20u) << label;
        ASSERT_GT(underSolid.size(), 20u) << label;
        ASSERT_GT(open.size(), 100u) << label;
        EXPECT_NEAR(mean(underCut), mean(open), 0.1 * mean(open))
            << label << ": the cut-away box shadows the ground";
        EXPECT_LT(mean(underSolid), 0.5 * mean(open)) << label << ": the solid clipped box casts no shadow";
    }
}

// A white plane without lights under a constant environment of radiance L
// reflects about L (a white furnace; the environment alone, through the
// variant without punctual lights), and the next frame of the same camera
// draws other samples: its noise differs, its mean does not.
TEST_P(FastPathTracerFrameTest, WhitePlaneUnderAConstantSkyReflectsItsRadiance) {
    const float L = 0.3125f;
    SceneAsset scene(memory_globals::system_allocator());
    ASSERT_TRUE(scene.instanceArray.push_back(
        primitive(1, EPrimitiveType::Plane, float3(0, 0, 0), float3(8, 1, 8), float3(1, 1, 1), 1.0f, 0)));
    ASSERT_TRUE(scene.envMapArray.push_back(environment(L)));
    Analytic a;
    PinholeCamera camera;
    const Srgb8Frame first = render(scene, float3(0.3f, 3.0f, 4.0f), float3(-0.3f, -2.2f, -4.0f), camera, 4);
    ASSERT_EQ(first.rgba.size(), size_t(kSize) * kSize * 4);
    ASSERT_TRUE(mServer->render_frame(0));
    Srgb8Frame second = first;
    second.rgba = read_back();
    write_png_of(first, name("white_plane"));
    const double e = exposure();
    std::vector<float> plane[2];
    uint32_t differing = 0;
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            if (sure_shape(a, camera, x, y, 1.5f, nullptr) != kGround) continue;
            plane[0].push_back(float(luminance(first.linear(x, y)) / e));
            plane[1].push_back(float(luminance(second.linear(x, y)) / e));
            const uint8_t* p = &first.rgba[4 * (y * kSize + x)];
            const uint8_t* q = &second.rgba[4 * (y * kSize + x)];
            differing += p[0] != q[0] || p[1] != q[1] || p[2] != q[2] ? 1 : 0;
        }
    ASSERT_GT(plane[0].size(), 1000u);
    // The renderer's dielectric loses a little to its single-scattering
    // specular coat at grazing angles: about L within 6%.
    for (int frame = 0; frame < 2; ++frame)
        EXPECT_NEAR(mean(plane[frame]), L, 0.06 * L) << "frame " << frame;
    EXPECT_GT(differing, plane[0].size() / 4) << "the second frame repeats the first one's samples";
}

// The camera's denoise flag: the first frames' scene at two samples per pixel,
// denoised between the indirect and direct light, differs from the same
// frame undenoised and comes closer to many samples of it (mean error over
// the covered pixels, in linear output units).
TEST_P(FastPathTracerFrameTest, DenoisedFrameComesCloserToManySamples) {
    ASSERT_TRUE(mServer->renderer().pipeline().denoiser().is_enabled());
    const float3 travel = normalize_float3(float3(0.6f, -1.0f, 0.5f));
    const float3 eye(1.2f, 3.4f, 5.0f), forward(-1.2f, -3.0f, -5.0f);
    Analytic a;
    PinholeCamera pinhole;
    auto frame_of = [&](uint32_t spp, bool denoise) {
        SceneAsset scene(memory_globals::system_allocator());
        a = first_frames_scene(scene, 0.3125f, travel);
        CameraAsset camera;
        camera.antiAliasing = GetParam();
        camera.spp = spp;
        camera.denoise = denoise;
        return FrameFixture::render(scene, camera, eye, forward, pinhole);
    };
    struct Case {
        const char* label;
        uint32_t spp;
        bool denoise;
    };
    const Case cases[] = {{"noisy", 2, false}, {"denoised", 2, true}, {"reference", 64, false}};
    Srgb8Frame frames[3];
    for (int i = 0; i < 3; ++i) {
        frames[i] = frame_of(cases[i].spp, cases[i].denoise);
        ASSERT_EQ(frames[i].rgba.size(), size_t(kSize) * kSize * 4) << cases[i].label;
    }
    double error[2] = {};
    uint32_t covered = 0, differing = 0;
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            if (sure_shape(a, pinhole, x, y, 1.5f, nullptr) < 0) continue;
            ++covered;
            const float3 r = frames[2].linear(x, y);
            for (int i = 0; i < 2; ++i) {
                const float3 c = frames[i].linear(x, y);
                error[i] += std::fabs(c.x - r.x) + std::fabs(c.y - r.y) + std::fabs(c.z - r.z);
            }
            const uint8_t* p = &frames[0].rgba[4 * (y * kSize + x)];
            const uint8_t* q = &frames[1].rgba[4 * (y * kSize + x)];
            differing += p[0] != q[0] || p[1] != q[1] || p[2] != q[2] ? 1 : 0;
        }
    ASSERT_GT(covered, 1500u);
    std::printf("Mean error against 64 samples: 2 samples %.5f, denoised %.5f\n", error[0] / covered,
                error[1] / covered);
    EXPECT_GT(differing, covered / 4) << "the denoised frame is the undenoised one";
    EXPECT_LT(error[1], 0.5 * error[0]) << "denoising did not bring the frame closer to many samples";
    if (HasFailure())
        for (int i = 0; i < 3; ++i) write_png_of(frames[i], name(cases[i].label));
}

INSTANTIATE_TEST_SUITE_P(AntiAliasing, FastPathTracerFrameTest,
                         ::testing::Values(EAntiAliasing::Off, EAntiAliasing::MSAA_4x),
                         [](const ::testing::TestParamInfo<EAntiAliasing>& info) {
                             return std::string(info.param == EAntiAliasing::MSAA_4x ? "Msaa4x" : "Off");
                         });

}  // namespace
}  // namespace qel::test
