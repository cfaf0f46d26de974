#pragma once
// The rendering server on a device of its own with the validation and
// synchronisation checks on, started by the test, and scene files written
// into a folder that goes with the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "asset_db/scene_json.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu_test_fixture.h"
#include "render/rendering_server.h"
#include "support/temp_dir.h"

namespace qel::test {

// On ::testing::Test, or on a parameterised test's base.
template <typename Base>
class ServerTestOn : public Base {
protected:
    void SetUp() override {
        Singleton<StringCache>::create(memory_globals::system_allocator());
        // The validation layer is switched on before the server sets the
        // backend itself (which then reports the backend as already set).
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 0);
        ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
        backend::enable_debug_layer();
        mServer = new RenderingServer(memory_globals::system_allocator());
    }
    void TearDown() override {
        if (mServer->scene()) mServer->unload_scene();
        if (mShared) backend::destroy_graphics_buffer(mShared);
        mShared = nullptr;
        mServer->shutdown();
        delete mServer;
        if (GraphicsAPI::get().backend != EGraphicsBackend::None) GraphicsAPI::reset_backend();
        Singleton<StringCache>::destroy();
        EXPECT_EQ(engine.logger.validationMessages, 0u);
    }
    bool start(uint32_t flags, uint32_t width = 32, uint32_t height = 24) {
        RenderingServerStartupParams params;
        params.width = width;
        params.height = height;
        params.resourcesPath = QEL_ASSETS_DIR;
        params.componentFlags = flags;
        return mServer->startup(params);
    }
    // Started square with host readback and a shared colour buffer to pack
    // into, as frames that are read back need.
    bool start_with_readback(uint32_t size) {
        if (!start(RenderingServerComponent_Interop | RenderingServerComponent_Readback, size, size)) return false;
        mShared = backend::create_graphics_buffer(mServer->device(), uint64_t(size) * size * 3, 4,
                                                  EGraphicsBufferType::GPU, EGraphicsBufferFlags::None,
                                                  "Camera Color Buffer");
        mServer->set_interop_color_buffer(mShared, uint64_t(size) * size * 3);
        return mShared != nullptr;
    }
    // A scene file of the given text in the test's temporary directory.
    std::string scene_file(const char* name, const char* json) {
        const std::string path = mDir.path + "/" + name;
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fputs(json, f);
            std::fclose(f);
        }
        return path;
    }
    // Loads a scene of one sphere before a size x size camera (denoised when asked).
    bool load_sphere_scene(uint32_t size, bool denoise = false) {
        SceneAsset scene(memory_globals::system_allocator());
        InstanceAsset sphere;
        sphere.uuid = 7;
        sphere.type = EInstanceType::Primitive;
        sphere.data.primitive.type = EPrimitiveType::Sphere;
        CameraAsset camera;
        camera.position = float3(0.0f, 0.0f, 4.0f);
        camera.resolution = {size, size};
        camera.denoise = denoise;
        if (!scene.instanceArray.push_back(sphere) || !scene.cameraArray.push_back(camera)) return false;
        const std::string path = mDir.path + "/sphere.json";
        return write_scene_json_file(scene, path.c_str(), false) && mServer->load_scene(path.c_str());
    }
    StringId intern(const std::string& s) { return Singleton<StringCache>::get()->intern(s.c_str()); }

    LoggedEngineScope engine;
    RenderingServer* mServer = nullptr;
    GraphicsBuffer* mShared = nullptr;
    TempDir mDir{"qel_rendering_server"};
};

using RenderingServerTest = ServerTestOn<::testing::Test>;

}  // namespace qel::test
