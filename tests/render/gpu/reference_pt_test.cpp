// The reference path tracer on the software device: what it writes per pixel
// (radiance, coverage, G-buffer 0, and a depth the sky tests against), that
// it converges to the analytic answer of a white plane under a constant sky,
// and that it matches an independent renderer (Mitsuba 3, scalar_rgb) on the
// same camera, environment, directional light and materials. Frames that fail
// are written as PNG.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/math/vector_math.h"
#include "gpu/texture_types.h"
#include "processing/primitives.h"
#include "reference_pt_fixture.h"

namespace qel::test {
namespace {

// A sphere before a constant sky: where the camera's rays surely hit it, every
// sample covers the pixel, G-buffer 0 holds the material's albedo and the
// sphere's normal, and the traced depth keeps the sky out; where they surely
// miss, nothing is covered, G-buffer 0 holds the empty pattern, the radiance
// is the sky along the rays and the sky pass fills the pixel.
TEST_F(ReferencePTTest, WritesEveryPixelOfTheView) {
    const float sky = 0.25f;
    add_constant_environment(sky);
    if (HasFatalFailure()) return;
    Analytic a;
    a.hasGround = false;
    a.sphereCentre = float3(0.2f, 0.0f, 0.0f);
    a.sphereRadius = 0.8f;
    const float3 albedo(0.8f, 0.4f, 0.2f);
    const AssetRef sphere = shape("sphere", [](MeshAsset* m) { generate_sphere_mesh(m, 0.8f, 96); },
                                  material("orange", albedo, 0.5f, 0.0f));
    add_mesh_entity(*mInstance, sphere, a.sphereCentre);
    const PinholeCamera camera = build(float3(0.0f, 0.5f, 3.0f), float3(0.0f, -0.5f, -3.0f), 48, 40);

    const TracedFrame frame = render(48, 40, 4, 0);

    uint32_t inside = 0, outside = 0;
    for (uint32_t y = 0; y < frame.height; ++y)
        for (uint32_t x = 0; x < frame.width; ++x) {
            Hit hit;
            const int s = sure_shape(a, camera, x, y, 1.0f, &hit);
            const uint32_t i = y * frame.width + x;
            const uint2 g = frame.gbuffer[i];
            if (s == kNone) {
                ++outside;
                EXPECT_EQ(frame.covered[i], 0.0f) << x << "," << y;
                EXPECT_TRUE(g.x == 0xFFFFFFFFu && g.y == 0xFFFFFFFFu) << x << "," << y;
                EXPECT_NEAR(frame.color[i].y, sky, 0.02f * sky) << x << "," << y;
                EXPECT_NEAR(frame.background[i].y, sky, 0.02f * sky) << x << "," << y;
            } else if (s == kSphere) {
                ++inside;
                EXPECT_EQ(frame.covered[i], 1.0f) << x << "," << y;
                const float3 d = gbuffer_albedo(g) - albedo;
                EXPECT_LT(std::fabs(d.x) + std::fabs(d.y) + std::fabs(d.z), 0.02f) << x << "," << y;
                EXPECT_GT(dot_float3(gbuffer_normal(g), hit.normal), 0.98f) << x << "," << y;
                EXPECT_EQ(frame.background[i].y, 0.0f) << x << "," << y;
                EXPECT_GT(frame.color[i].y, 0.0f) << x << "," << y;
            }
        }
    EXPECT_GT(inside, 150u);
    EXPECT_GT(outside, 300u);
    if (HasFailure()) write_png_of(frame, "sphere");
}

// Paths go on through an alpha-clipped surface where its alpha is below the
// cut-off: a clipped quad before a sphere leaves the sphere in G-buffer 0,
// the same quad with its alpha above the cut-off hides it.
TEST_F(ReferencePTTest, ClippedSurfacesLetPathsThrough) {
    const float3 orange(0.8f, 0.4f, 0.2f), blue(0.1f, 0.2f, 0.9f);
    add_mesh_entity(*mInstance, shape("sphere", [](MeshAsset* m) { generate_sphere_mesh(m, 0.8f, 64); },
                                      material("orange", orange, 0.5f, 0.0f)),
                    float3(0, 0, 0));
    const uint32_t size = 16;
    uint32_t centre[2] = {};
    for (float alpha : {0.25f, 0.75f}) {
        MaterialAsset m;
        m.albedoColor = float4(blue.x, blue.y, blue.z, alpha);
        m.clipping = EMaterialClipping::On;
        m.cutOff = 0.5f;
        m.sidedness = EMaterialSidedness::Double;
        const AssetRef glass = mAssets->material(alpha < 0.5f ? "cut away" : "kept", m);
        // A quad facing the camera, between it and the sphere.
        const AssetRef quad = mAssets->mesh(alpha < 0.5f ? "quad cut away" : "quad kept", [&](MeshAsset& mesh) {
            generate_plane_mesh(&mesh, 4.0f, 4.0f);
            for (AssetRef& slot : mesh.materials) slot = glass;
        });
        MeshInstanceEntity* e = add_mesh_entity(*mInstance, quad, float3(0.0f, 0.0f, 1.5f),
                                                quaternion_from_to(float3(0, 1, 0), float3(0, 0, 1)));
        build(float3(0.0f, 0.0f, 4.0f), float3(0.0f, 0.0f, -1.0f), size, size);
        const TracedFrame frame = render(size, size, 1, -1);
        centre[alpha < 0.5f ? 0 : 1] = frame.gbuffer[(size / 2) * size + size / 2].x;
        mInstance->meshInstances.shrink(mInstance->meshInstances.size() - 1);
        mAlloc->make_delete(e);
    }
    const float3 seenThrough = gbuffer_albedo(uint2{centre[0], 0}), seenKept = gbuffer_albedo(uint2{centre[1], 0});
    EXPECT_NEAR(seenThrough.x, orange.x, 0.01f);
    EXPECT_NEAR(seenThrough.z, orange.z, 0.01f);
    EXPECT_NEAR(seenKept.x, blue.x, 0.01f);
    EXPECT_NEAR(seenKept.z, blue.z, 0.01f);
}

// Sampling a turned environment through its distribution table: a wall facing
// +z under a sky whose bright lobe lies at +x, turned a quarter about +y, must
// look as it does under the same sky drawn with its lobe at +z or at -z (which
// of the two is the turn's convention); the two differ by far more than the
// tolerance. Sampled towards the unturned lobe, the estimate matches neither.
TEST_F(ReferencePTTest, TurnedEnvironmentIsSampledWhereItShines) {
    auto lobe = [](float3 axis) {
        return [axis](float3 d) {
            const float c = std::max(0.0f, dot_float3(d, axis));
            const float v = 0.05f + 4.0f * std::pow(c, 16.0f);
            return float3(v, v, v);
        };
    };
    add_environment(lobe(float3(0, 0, 1)));
    add_environment(lobe(float3(0, 0, -1)));
    add_environment(lobe(float3(1, 0, 0)), 90.0f);
    if (HasFatalFailure()) return;
    const AssetRef wall = shape("wall", [](MeshAsset* m) { generate_plane_mesh(m, 40.0f, 40.0f); },
                                material("white", float3(1.0f, 1.0f, 1.0f), 1.0f, 0.0f));
    add_mesh_entity(*mInstance, wall, float3(0, 0, 0), quaternion_from_to(float3(0, 1, 0), float3(0, 0, 1)));
    build(float3(0.0f, 0.0f, 2.0f), float3(0.0f, 0.0f, -1.0f), 16, 16);
    double mean[3] = {};
    for (int32_t env = 0; env < 3; ++env) {
        const TracedFrame frame = render(16, 16, 64, env, 2);
        for (const float3& c : frame.color) mean[env] += luminance(c) / frame.color.size();
    }
    std::printf("lobe at +z %.4f, at -z %.4f, turned %.4f\n", mean[0], mean[1], mean[2]);
    ASSERT_GT(mean[0], 2.0 * mean[1]);
    const double nearest = std::min(std::fabs(mean[2] - mean[0]) / mean[0], std::fabs(mean[2] - mean[1]) / mean[1]);
    EXPECT_LT(nearest, 0.03);
}

// A white plane of the Forward shading's most Lambert-like material
// (roughness 1, no metal) under a constant sky of radiance L reflects L times
// its directional albedo, which the test integrates on its own: within a few
// percent of L.
TEST_F(ReferencePTTest, WhitePlaneUnderConstantSkyConverges) {
    const float L = 0.5f;
    add_constant_environment(L);
    if (HasFatalFailure()) return;
    const AssetRef plane = shape("plane", [](MeshAsset* m) { generate_plane_mesh(m, 40.0f, 40.0f); },
                                 material("white", float3(1.0f, 1.0f, 1.0f), 1.0f, 0.0f));
    add_mesh_entity(*mInstance, plane, float3(0, 0, 0));
    build(float3(0.0f, 2.0f, 0.0f), float3(0.0f, -1.0f, 0.0001f), 24, 24);

    const TracedFrame frame = render(24, 24, 64, 0, 4);

    double sum = 0.0;
    for (const float3& c : frame.color) sum += luminance(c);
    const double mean = sum / frame.color.size();
    const double expected = L * bsdf_albedo(0.95, 1.0, 1.0, 0.0);
    EXPECT_NEAR(mean, expected, 0.015 * expected);
    EXPECT_NEAR(mean, L, 0.04 * L);
    for (float c : frame.covered) ASSERT_EQ(c, 1.0f);
    if (HasFailure()) write_png_of(frame, "furnace");
}

// The same scene rendered by Mitsuba 3 (scalar_rgb, path tracer of the same
// depth, box filter): a grey Lambert-like ground and sphere (roughness 1, no
// metal; Mitsuba's diffuse) and a GGX metal sphere (Mitsuba's rough conductor
// with a constant Fresnel of its albedo, alpha = roughness^2) under a
// constant sky and a shadowing directional light. The test describes the
// scene in the renderer's terms (vertical field of view, pose, travel
// direction, irradiance, unit primitives and materials); the shared script
// converts them into Mitsuba's. Region means agree
// within 6% on the Lambert regions (the renderer's diffuse is weighted by
// 1 - F and carries a 4% specular layer that Mitsuba's lacks: 2-4% apart) and
// 10% on the metal sphere (Schlick
// against constant Fresnel, height-correlated against separable Smith).
TEST_F(ReferencePTTest, MatchesMitsubaPerRegion) {
    const float sky = 0.3f, irradiance = 2.0f;
    add_constant_environment(sky);
    if (HasFatalFailure()) return;
    const float3 travel = normalize_float3(float3(-0.3f, -1.0f, 0.7f));
    add_directional_light(travel, irradiance);
    Analytic ground;
    ground.sphereCentre = float3(-0.7f, 0.5f, 0.0f);
    ground.sphereRadius = 0.5f;
    Analytic metal;
    metal.hasGround = false;
    metal.sphereCentre = float3(0.7f, 0.5f, 0.1f);
    metal.sphereRadius = 0.5f;
    const float3 grey(0.8f, 0.8f, 0.8f), red(0.8f, 0.3f, 0.2f), steel(0.9f, 0.9f, 0.9f);
    const float roughMetal = 0.5f;
    add_mesh_entity(*mInstance, shape("ground", [](MeshAsset* m) { generate_plane_mesh(m, 8.0f, 8.0f); },
                                      material("grey", grey, 1.0f, 0.0f)),
                    float3(0, 0, 0));
    add_mesh_entity(*mInstance, shape("lambert", [](MeshAsset* m) { generate_sphere_mesh(m, 0.5f, 96); },
                                      material("red", red, 1.0f, 0.0f)),
                    ground.sphereCentre);
    add_mesh_entity(*mInstance, shape("metal", [](MeshAsset* m) { generate_sphere_mesh(m, 0.5f, 96); },
                                      material("steel", steel, roughMetal, 1.0f)),
                    metal.sphereCentre);
    const uint32_t size = 48, spp = 256, frames = 2;
    const PinholeCamera camera = build(float3(0.0f, 1.6f, 3.2f), float3(0.0f, -1.2f, -3.2f), size, size);
    const float fovY = gpu_camera::get_fov_y(mScene.cameras().get(kMainCamera));

    const TracedFrame ours = render(size, size, spp, 0, frames);

    // The same scene in the renderer's terms; the script converts.
    auto vec = [](float3 v) {
        char text[96];
        std::snprintf(text, sizeof(text), "[%.7g, %.7g, %.7g]", v.x, v.y, v.z);
        return std::string(text);
    };
    auto shape_json = [&](const char* type, float3 position, float3 scale, float3 albedo, float roughness,
                          float metalness) {
        return std::string("{\"type\": \"") + type + "\", \"position\": " + vec(position) +
               ", \"scale\": " + vec(scale) + ", \"albedo\": " + vec(albedo) +
               ", \"roughness\": " + std::to_string(roughness) + ", \"metalness\": " + std::to_string(metalness) +
               "}";
    };
    const std::string json = mDir.file("scene.json"), raw = mDir.file("mitsuba.raw");
    {
        std::ofstream out(json);
        out << "{\"size\": " << size << ", \"spp\": " << spp * frames << ", \"max_depth\": 9, \"fov_y\": " << fovY
            << ", \"eye\": " << vec(camera.position) << ", \"forward\": " << vec(camera.back * -1.0f)
            << ", \"up\": " << vec(camera.up) << ", \"environment\": " << sky
            << ", \"sun_travel\": " << vec(travel) << ", \"sun_irradiance\": " << irradiance << ", \"shapes\": ["
            << shape_json("plane", float3(0, 0, 0), float3(8, 1, 8), grey, 1.0f, 0.0f) << ", "
            << shape_json("sphere", ground.sphereCentre, float3(0.5f, 0.5f, 0.5f), red, 1.0f, 0.0f) << ", "
            << shape_json("sphere", metal.sphereCentre, float3(0.5f, 0.5f, 0.5f), steel, roughMetal, 1.0f) << "]}";
    }
    const std::string command = std::string(QEL_REFERENCE_PYTHON) + " " + QEL_SOURCE_DIR +
                                "/tests/render/gpu/mitsuba_reference.py " + json + " " + raw;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<float> reference(size * size * 3);
    {
        std::ifstream in(raw, std::ios::binary);
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(reference.data()), std::streamsize(reference.size() * 4)));
    }

    // Regions the camera's rays surely show: lit and shadowed ground, the
    // Lambert sphere, the metal sphere.
    enum { kLitGround, kShadowGround, kLambert, kMetal, kRegions };
    const char* names[kRegions] = {"lit ground", "shadowed ground", "Lambert sphere", "metal sphere"};
    const double tolerance[kRegions] = {0.06, 0.06, 0.06, 0.10};
    auto region_of = [&](float px, float py) {
        const Ray r = camera.ray(px, py);
        const Hit a = ground.cast(r), b = metal.cast(r);
        if (b.shape != kNone && b.t < a.t) return int(kMetal);
        if (a.shape == kSphere) return int(kLambert);
        if (a.shape != kGround) return -1;
        const Ray toLight{a.point + float3(0, 1e-3f, 0), travel * -1.0f};
        return ground.cast(toLight).shape == kSphere || metal.cast(toLight).shape != kNone ? int(kShadowGround)
                                                                                         : int(kLitGround);
    };
    double sumOurs[kRegions][3] = {}, sumTheirs[kRegions][3] = {};
    uint32_t count[kRegions] = {};
    Frame theirs;
    theirs.width = theirs.height = size;
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x) {
            const uint32_t i = y * size + x;
            theirs.color.push_back(float3(reference[3 * i], reference[3 * i + 1], reference[3 * i + 2]));
            int region = region_of(x + 0.5f, y + 0.5f);
            for (float dx : {-1.0f, 1.0f})
                for (float dy : {-1.0f, 1.0f})
                    if (region_of(x + 0.5f + dx, y + 0.5f + dy) != region) region = -1;
            if (region < 0) continue;
            ++count[region];
            for (int c = 0; c < 3; ++c) {
                sumOurs[region][c] += (&ours.color[i].x)[c];
                sumTheirs[region][c] += reference[3 * i + c];
            }
        }
    for (int r = 0; r < kRegions; ++r) {
        ASSERT_GT(count[r], 20u) << names[r];
        for (int c = 0; c < 3; ++c) {
            const double a = sumOurs[r][c] / count[r], b = sumTheirs[r][c] / count[r];
            std::printf("%s channel %d: ours %.4f, Mitsuba %.4f (%+.1f%%)\n", names[r], c, a, b, 100.0 * (a - b) / b);
            EXPECT_NEAR(a, b, tolerance[r] * b) << names[r] << " channel " << c;
        }
    }
    if (HasFailure()) {
        write_png_of(ours, "ours");
        write_png_of(theirs, "mitsuba");
    }
}

}  // namespace
}  // namespace qel::test
