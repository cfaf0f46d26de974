#pragma once
// A lit scene on the software device for frame tests: the module's shader
// library, texture processor and noise tables, an asset database with the
// texture, IBL and sampler loaders, hand-built meshes and materials, lights,
// long-lat environments prepared by the IBL kind, the main camera, the
// per-view constants, and the read-back of the packed HDR colour (written as
// PNG for a person to look at).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/math/quaternion.h"
#include "core/math/vector_math.h"
#include "core/string_cache.h"
#include "gpu/graphics_buffer_types.h"
#include "gpu/shader_library.h"
#include "processing/ibl_loader.h"
#include "processing/image_writer.h"
#include "processing/sampler_loader.h"
#include "processing/texture_loader.h"
#include "processing/texture_processor.h"
#include "render/global_constants.h"
#include "render/global_resources.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/rendering_scene.h"
#include "render/transient_pool.h"
#include "frame_rays.h"
#include "gpu_test_fixture.h"
#include "processor_test_fixture.h"
#include "scene_fixture.h"
#include "support/temp_dir.h"

namespace qel::test {

// An unsigned float of the packed colour format: 5 exponent bits, `m` mantissa bits.
inline float small_float(uint32_t bits, uint32_t m) {
    const uint32_t e = bits >> m, f = bits & ((1u << m) - 1u);
    if (e == 0) return std::ldexp(float(f) / float(1u << m), -14);
    if (e == 31) return f ? NAN : INFINITY;
    return std::ldexp(1.0f + float(f) / float(1u << m), int(e) - 15);
}

struct Frame {
    uint32_t width = 0, height = 0;
    std::vector<float3> color;
    std::vector<uint8_t> coverage;  // red byte of the coverage target (4x only)
    const float3& at(uint32_t x, uint32_t y) const { return color[y * width + x]; }
};

inline float luminance(float3 c) { return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z; }

class LitSceneTest : public ProcessorTest {
protected:
    void SetUp() override {
        ProcessorTest::SetUp();
        Singleton<StringCache>::create(mAlloc);
        Singleton<AssetDB>::create(mAlloc);
        register_texture_loader(*Singleton<AssetDB>::get());
        register_ibl_loader(*Singleton<AssetDB>::get());
        // Samplers by name ("linear_clamp_sampler" clamps: the maps fold at their borders).
        register_sampler_loader(*Singleton<AssetDB>::get());
        mAssets = new TestAssets(mAlloc);
        mInstance = new SceneInstance(mAlloc);
        mCmd = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
        mGlobals.startup(device(), QEL_ASSETS_DIR);
        ASSERT_TRUE(mGlobals.upload(queue(), mCmd));
        mPool.init(device(), 256, 256);
        mScene.init(device(), Singleton<ShaderLibrary>::get());
    }
    void TearDown() override {
        mScene.shutdown();
        mPool.shutdown();
        mGlobals.release_pipelines();
        mGlobals.release();
        backend::destroy_command_buffer(mCmd);
        delete mInstance;
        delete mAssets;
        for (AssetRef ref : mRefs) Singleton<AssetDB>::get()->release(ref, true);
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
        EXPECT_EQ(log().count_containing("unknown binding"), 0u);
        ProcessorTest::TearDown();
    }

    AssetRef material(const char* name, float3 albedo, float roughness, float metalness,
                      EMaterialSidedness sides = EMaterialSidedness::Single,
                      EMaterialClipping clipping = EMaterialClipping::Off) {
        MaterialAsset m;
        m.albedoColor = float4(albedo.x, albedo.y, albedo.z, 1.0f);
        m.perceptualRoughness = roughness;
        m.metalness = metalness;
        m.sidedness = sides;
        m.clipping = clipping;
        return mAssets->material(name, m);
    }
    // A primitive mesh with one material, placed once.
    AssetRef shape(const char* name, std::function<void(MeshAsset*)> generate, AssetRef mat) {
        return mAssets->mesh(name, [&](MeshAsset& m) {
            generate(&m);
            for (AssetRef& slot : m.materials) slot = mat;
        });
    }
    void add_directional_light(float3 travel, float intensity) {
        LightEntity* light = mAlloc->make_new<LightEntity>();
        light->asset.type = ELightType::Directional;
        light->asset.intensity = intensity;
        light->asset.shadow = true;
        light->asset.data.directional.direction = travel;
        ASSERT_TRUE(mInstance->add_light(light));
    }
    // A constant long-lat environment of radiance L, prepared by the IBL kind.
    void add_constant_environment(float radiance) {
        add_environment([radiance](float3) { return float3(radiance, radiance, radiance); });
    }
    // A long-lat environment of radiance f(direction) (top row straight up,
    // u = (atan2(z, x) + pi) / 2 pi), turned by `rotation` degrees about +Y.
    void add_environment(std::function<float3(float3)> f, float rotation = 0.0f, uint32_t width = 256) {
        ASSERT_TRUE(mDir.made());
        const std::string path = mDir.file("environment" + std::to_string(mRefs.size()) + ".hdr");
        const uint32_t height = width / 2;
        std::vector<float> texels;
        for (uint32_t j = 0; j < height; ++j)
            for (uint32_t i = 0; i < width; ++i) {
                const float phi = (i + 0.5f) / width * 2.0f * 3.14159265f - 3.14159265f;
                const float theta = (j + 0.5f) / height * 3.14159265f;
                const float3 c = f(float3(std::sin(theta) * std::cos(phi), std::cos(theta),
                                          std::sin(theta) * std::sin(phi)));
                texels.insert(texels.end(), {c.x, c.y, c.z});
            }
        ASSERT_TRUE(write_hdr(path.c_str(), int32_t(width), int32_t(height), 3, texels.data()));
        const AssetRef ibl = Singleton<AssetDB>::get()->acquire(path.c_str(), EAssetType::IBL, kNoAssetVariant,
                                                                 AssetParams{}, 0, true);
        ASSERT_EQ(Singleton<AssetDB>::get()->find_record(ibl)->status, EAssetStatus::Ready);
        mRefs.push_back(ibl);
        EnvMapEntity* map = mAlloc->make_new<EnvMapEntity>();
        map->asset.texture = ibl;
        map->asset.rotation = rotation;
        ASSERT_TRUE(mInstance->add_env_map(map));
    }
    // The per-view constants of the main camera at width x height.
    void set_globals(uint32_t width, uint32_t height, int32_t envMap, uint32_t frameIndex = 0) {
        GlobalConstants g;
        g.cameraIndex = mScene.cameras().count();
        g.lightCount = mScene.lights().lights().size();
        g.entityCount = mScene.entity_count();
        g.instanceCount = mScene.instance_count();
        g.rendererParameter = 3;
        g.envMapIndex = envMap;
        g.frameIndex = frameIndex;
        g.renderWidth = float(width);
        g.renderHeight = float(height);
        g.invRenderWidth = 1.0f / float(width);
        g.invRenderHeight = 1.0f / float(height);
        backend::set_constant_buffer_data(mGlobals.mGlobalConstants, &g, sizeof(g));
    }
    // Builds and uploads the scene with its main camera at `eye` looking along `forward`.
    PinholeCamera build(float3 eye, float3 forward, uint32_t width, uint32_t height) {
        mScene.clear();
        mScene.build(*mInstance);
        mScene.upload(queue(), mCmd);
        CameraAsset camera;
        camera.position = eye;
        camera.rotation = quaternion_normalize(quaternion_from_to(float3(0, 0, -1), normalize_float3(forward)));
        camera.resolution = {width, height};
        GpuCamera& record = mScene.cameras().get(kMainCamera);
        gpu_camera::set_defaults(camera, record);
        const quaternion q = quaternion_normalize(gpu_camera::get_rotation(record));
        PinholeCamera pinhole;
        pinhole.position = eye;
        pinhole.right = quaternion_rotate(float3(1, 0, 0), q);
        pinhole.up = quaternion_rotate(float3(0, 1, 0), q);
        pinhole.back = quaternion_rotate(float3(0, 0, 1), q);
        pinhole.tanHalf = std::tan(gpu_camera::get_fov_y(record) * 0.5f);
        pinhole.aspect = float(width) / float(height);
        pinhole.width = width;
        pinhole.height = height;
        return pinhole;
    }

    RenderTexture* make_target(uint32_t w, uint32_t h, ESampleCount samples, ETextureFlags flags, ETextureFormat format,
                               const char* name) {
        return backend::create_render_texture(device(), ETextureDimension::Tex2D, w, h, 1, 1, samples, flags, format,
                                              nullptr, name);
    }
    GraphicsBuffer* readback(uint64_t bytes) {
        return backend::create_graphics_buffer(device(), bytes, 4, EGraphicsBufferType::Readback,
                                               EGraphicsBufferFlags::None, "frame test readback");
    }
    // For a person to look at when a check fails: a simple tone map to 8 bits,
    // written to QEL_TEST_IMAGE_DIR or the system's temporary directory.
    void write_png_of(const Frame& frame, const char* name) {
        std::vector<uint8_t> bytes;
        for (const float3& c : frame.color)
            for (float v : {c.x, c.y, c.z})
                bytes.push_back(uint8_t(std::clamp(std::pow(v / (1.0f + v), 1.0f / 2.2f), 0.0f, 1.0f) * 255.0f + 0.5f));
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(test.begin(), test.end(), '/', '_');
        const char* dir = std::getenv("QEL_TEST_IMAGE_DIR");
        const std::string base = dir ? std::string(dir) : std::filesystem::temp_directory_path().string();
        const std::string path = base + "/qel_" + test + "_" + name + ".png";
        if (write_png(path.c_str(), int32_t(frame.width), int32_t(frame.height), 3, bytes.data(), 0))
            std::printf("frame written to %s\n", path.c_str());
    }

    // The packed colour of a recorded copy of an RG11B10_Float target.
    static void unpack_colour(GraphicsBuffer* bytes, Frame& frame) {
        const uint32_t* packed = static_cast<const uint32_t*>(backend::map_buffer(bytes));
        for (uint32_t i = 0; i < frame.width * frame.height; ++i) {
            const uint32_t p = packed[i];
            frame.color.push_back(
                float3(small_float(p & 0x7FF, 6), small_float((p >> 11) & 0x7FF, 6), small_float(p >> 22, 5)));
        }
        backend::unmap_buffer(bytes);
    }

    Allocator* mAlloc = memory_globals::system_allocator();
    TestAssets* mAssets = nullptr;
    SceneInstance* mInstance = nullptr;
    std::vector<AssetRef> mRefs;
    CommandBuffer* mCmd = nullptr;
    GlobalResources mGlobals{memory_globals::system_allocator()};
    TransientPool mPool{memory_globals::system_allocator()};
    RenderingScene mScene{memory_globals::system_allocator()};
    TempDir mDir{"qel_frame_test"};
};

}  // namespace qel::test
