#pragma once
// Whole frames through the rendering server (validation and synchronisation
// checks on): a scene asset written as a file, loaded by the asset system,
// rendered from its one camera in a render mode and read back as the caller
// sees it (graded sRGB bytes), with what the test needs to compute the frame
// on its own: the camera's rays and what the grading makes of a radiance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "asset_db/scene_json.h"
#include "core/math/quaternion.h"
#include "core/math/vector_math.h"
#include "frame_rays.h"
#include "grading_reference.h"
#include "processing/image_writer.h"
#include "render/components/readback_component.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/rendering_scene.h"
#include "server_fixture.h"

namespace qel::test {

struct Srgb8Frame {
    uint32_t width = 0;
    std::vector<uint8_t> rgba;
    float3 linear(uint32_t x, uint32_t y) const {
        const uint8_t* p = &rgba[4 * (y * width + x)];
        return float3(float(grading::srgb_to_linear(p[0] / 255.0)), float(grading::srgb_to_linear(p[1] / 255.0)),
                      float(grading::srgb_to_linear(p[2] / 255.0)));
    }
};

inline float luminance(float3 c) { return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z; }

// On ::testing::Test, or on a parameterised test's base.
template <typename Base>
class PipelineFrameFixtureOn : public ServerTestOn<Base> {
protected:
    // Starts the server with readback at size x size; views render in `mode`.
    void SetUp() override {
        ServerTestOn<Base>::SetUp();
        ASSERT_TRUE(this->start_with_readback(mSize));
        this->mServer->renderer().set_render_mode(mMode);
    }
    void TearDown() override {
        ServerTestOn<Base>::TearDown();
        EXPECT_EQ(this->engine.logger.count_containing("unknown binding"), 0u);
    }
    PipelineFrameFixtureOn(uint32_t size, ERenderMode mode) : mSize(size), mMode(mode) {}

    // A constant long-lat environment of radiance L as a Radiance HDR file.
    EnvironmentMapAsset environment(float radiance) {
        const uint32_t w = 256, h = 128;
        std::vector<float> texels(w * h * 3, radiance);
        const std::string path = this->mDir.path + "/sky.hdr";
        EXPECT_TRUE(write_hdr(path.c_str(), int32_t(w), int32_t(h), 3, texels.data()));
        EnvironmentMapAsset map;
        map.uuid = 50;
        map.texture = this->intern(path);
        return map;
    }
    InstanceAsset primitive(uint64_t uuid, EPrimitiveType type, float3 position, float3 scale, float3 albedo,
                            float roughness, float metalness) {
        InstanceAsset i;
        i.uuid = uuid;
        i.name = this->intern("shape" + std::to_string(uuid));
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
    // A directional light of `intensity` travelling along `travel`, casting shadows.
    static LightAsset sun(float3 travel, float intensity) {
        LightAsset light;
        light.uuid = 40;
        light.type = ELightType::Directional;
        light.intensity = intensity;
        light.shadow = true;
        light.data.directional.direction = travel;
        return light;
    }
    // The first frames' scene: a ground, a box and a sphere under a shadowing
    // directional light (travelling along `travel`) and a constant sky.
    Analytic first_frames_scene(SceneAsset& scene, float sky, float3 travel) {
        Analytic a;
        a.boxCentre = float3(-0.8f, 0.5f, 0.0f);
        a.boxHalf = 0.5f;
        a.sphereCentre = float3(1.0f, 0.6f, 0.3f);
        a.sphereRadius = 0.6f;
        const bool built =
            scene.instanceArray.push_back(primitive(1, EPrimitiveType::Plane, float3(0, 0, 0), float3(8, 1, 8),
                                                    float3(0.8f, 0.8f, 0.8f), 0.6f, 0)) &&
            scene.instanceArray.push_back(
                primitive(2, EPrimitiveType::Box, a.boxCentre, float3(1, 1, 1), float3(0.8f, 0.8f, 0.8f), 0.6f, 0)) &&
            scene.instanceArray.push_back(primitive(3, EPrimitiveType::Sphere, a.sphereCentre,
                                                    float3(0.6f, 0.6f, 0.6f), float3(0.9f, 0.2f, 0.1f), 0.4f, 0)) &&
            scene.lightArray.push_back(sun(travel, 3.0f)) && scene.envMapArray.push_back(environment(sky));
        if (!built) ADD_FAILURE() << "no memory for the first frames' scene";
        return a;
    }
    // Writes the scene with `camera` placed at `eye` looking along `forward`,
    // loads it, renders camera 0 with environment map mEnvMapIndex (0 unless
    // a test picks another) and reads the frame back; `pinhole` gets the
    // camera's rays.
    Srgb8Frame render(SceneAsset& scene, CameraAsset camera, float3 eye, float3 forward, PinholeCamera& pinhole) {
        camera.position = eye;
        camera.rotation = quaternion_normalize(quaternion_from_to(float3(0, 0, -1), normalize_float3(forward)));
        camera.resolution = {mSize, mSize};
        Srgb8Frame frame;
        frame.width = mSize;
        if (!scene.cameraArray.push_back(camera)) {
            ADD_FAILURE() << "no memory for the scene's camera";
            return frame;
        }
        const std::string path = this->mDir.path + "/scene.json";
        EXPECT_TRUE(write_scene_json_file(scene, path.c_str(), true));
        if (!this->mServer->load_scene(path.c_str())) {
            ADD_FAILURE() << "the scene file did not load";
            return frame;
        }
        this->mServer->renderer().set_env_map_index(mEnvMapIndex);
        EXPECT_TRUE(this->mServer->render_frame(0));
        EXPECT_EQ(this->mServer->last_frame_code(), uint32_t(RenderResult_Rendered));

        const GpuCamera& record = this->mServer->renderer().gpu_scene().cameras().get(0);
        const quaternion q = quaternion_normalize(gpu_camera::get_rotation(record));
        pinhole.position = eye;
        pinhole.right = quaternion_rotate(float3(1, 0, 0), q);
        pinhole.up = quaternion_rotate(float3(0, 1, 0), q);
        pinhole.back = quaternion_rotate(float3(0, 0, 1), q);
        pinhole.tanHalf = std::tan(gpu_camera::get_fov_y(record) * 0.5f);
        pinhole.aspect = 1.0f;
        pinhole.width = pinhole.height = mSize;
        mRecord = record;
        frame.rgba = read_back();
        return frame;
    }
    std::vector<uint8_t> read_back() {
        GraphicsBuffer* host = this->mServer->readback()->host_buffer();
        const uint8_t* bytes = static_cast<const uint8_t*>(backend::map_buffer(host));
        std::vector<uint8_t> rgba(bytes, bytes + size_t(mSize) * mSize * 4);
        backend::unmap_buffer(host);
        return rgba;
    }
    // The exposure the grading applies to the rendered camera's radiance.
    double exposure() const {
        return grading::exposure(gpu_camera::get_aperture_f_stops(mRecord), gpu_camera::get_shutter_speed(mRecord),
                                 gpu_camera::get_iso(mRecord), gpu_camera::get_exposure_compensation(mRecord));
    }
    // What the grading makes of a constant radiance, in linear output units.
    double graded(double radiance) const {
        const double e = exposure();
        const grading::Rgb c{radiance * e, radiance * e, radiance * e};
        switch (gpu_camera::get_tone_mapper(mRecord)) {
            case 1: return grading::reinhard(c).r;
            case 2: return grading::neutral(c).r;
            case 3: return grading::aces(c).r;
            default: return std::min(c.r, 1.0);
        }
    }
    // Written to QEL_TEST_IMAGE_DIR or the test temporary directory.
    void write_png_of(const Srgb8Frame& frame, const std::string& name) const {
        const char* dir = std::getenv("QEL_TEST_IMAGE_DIR");
        const std::string path = (dir ? std::string(dir) + "/" : ::testing::TempDir()) + name + ".png";
        if (write_png(path.c_str(), int32_t(mSize), int32_t(mSize), 4, frame.rgba.data(), 0))
            std::printf("frame written to %s\n", path.c_str());
    }

    GpuCamera mRecord{};
    uint32_t mEnvMapIndex = 0;
    uint32_t mSize;
    ERenderMode mMode;
};

}  // namespace qel::test
