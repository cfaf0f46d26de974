// The rendering server on a device of its own (validation and synchronisation
// checks on): start-up and shutdown twice over, frames without a scene, scene
// loading and unloading with their failures, the main camera of a loaded
// scene, and the renderer never keeping a scene that a failed load destroyed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu_test_fixture.h"
#include "render/scene/gpu_camera.h"
#include "render/rendering_server.h"
#include "support/temp_dir.h"

namespace qel::test {
namespace {

class RenderingServerTest : public ::testing::Test {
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
    // A scene file of the given text in the test's own folder, gone with the test.
    std::string scene_file(const char* name, const char* json) {
        const std::string path = mFolder.file(name);
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fputs(json, f);
            std::fclose(f);
        }
        return path;
    }

    LoggedEngineScope engine;
    TempDir mFolder{"qel_rendering_server"};
    RenderingServer* mServer = nullptr;
};

TEST_F(RenderingServerTest, StartsFramesWithoutASceneAndStartsAgainAfterShutdown) {
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(start(RenderingServerComponent_Interop | RenderingServerComponent_Readback)) << run;
        // The table was already set (by the test, for the validation layer).
        EXPECT_TRUE(engine.logger.contains("GraphicsAPI: The backend has already been set."));
        EXPECT_EQ(mServer->renderer().color_format(), ETextureFormat::RGBA8_SRGB);
        ASSERT_NE(mServer->readback(), nullptr);
        EXPECT_TRUE(mServer->update());
        // No interop buffer handed over yet: the frame is cleared but not packed.
        EXPECT_FALSE(mServer->render_frame(0xFFFFFFFFu));
        EXPECT_EQ(mServer->last_frame_code(), uint32_t(RenderResult_StageFailed));
        GraphicsBuffer* shared = backend::create_graphics_buffer(mServer->device(), 32 * 24 * 3, 4,
                                                                 EGraphicsBufferType::GPU,
                                                                 EGraphicsBufferFlags::None, "Camera Color Buffer");
        mServer->set_interop_color_buffer(shared, 32 * 24 * 3);
        EXPECT_FALSE(mServer->render_frame(0xFFFFFFFFu));
        EXPECT_EQ(mServer->last_frame_code(), uint32_t(RenderResult_NoScene));
        EXPECT_EQ(mServer->update_and_render(), uint32_t(RenderResult_NoScene));
        backend::destroy_graphics_buffer(shared);
        mServer->shutdown();
        EXPECT_EQ(GraphicsAPI::get().backend, EGraphicsBackend::None);
        EXPECT_EQ(mServer->width(), 0u);
        if (run == 0) {
            // As a caller starting the server again would find it.
            ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
            backend::enable_debug_layer();
        }
    }
}

TEST_F(RenderingServerTest, SceneLoadsUnloadsAndFailsWithItsMessages) {
    ASSERT_TRUE(start(RenderingServerComponent_Interop));
    EXPECT_FALSE(mServer->load_scene("/no/such/scene.json"));
    EXPECT_TRUE(engine.logger.contains("Scene file does not exist: /no/such/scene.json"));
    EXPECT_FALSE(mServer->unload_scene());
    EXPECT_TRUE(engine.logger.contains("Rendering Server: Unload scene called without any prior scene loading."));

    const std::string good = scene_file(
        "server_scene.json",
        R"({"version": 1, "instance_array": [], "camera_array": [{"position": [1, 2, 3], "resolution": [8, 8]}]})");
    ASSERT_TRUE(mServer->load_scene(good.c_str()));
    ASSERT_NE(mServer->scene(), nullptr);
    EXPECT_EQ(mServer->renderer().scene(), mServer->scene());
    // The main camera starts from the scene's first camera at the server's size.
    const GpuCamera& main = mServer->renderer().get_main_camera();
    EXPECT_EQ(gpu_camera::get_position(main).y, 2.0f);
    EXPECT_EQ(gpu_camera::get_resolution(main).x, 32u);
    EXPECT_EQ(gpu_camera::get_resolution(main).y, 24u);
    EXPECT_EQ(gpu_camera::get_frame_index(main), 0u);

    // Loading over it with a file that fails: the old scene is gone and the
    // renderer no longer refers to it.
    const std::string bad = scene_file("server_broken.json", R"({"version": 1, "instance_array": [)");
    EXPECT_FALSE(mServer->load_scene(bad.c_str()));
    EXPECT_TRUE(engine.logger.contains("Failed to load scene: " + bad));
    EXPECT_EQ(mServer->scene(), nullptr);
    EXPECT_EQ(mServer->renderer().scene(), nullptr);
    mServer->render_frame(0xFFFFFFFFu);
    EXPECT_EQ(mServer->last_frame_code(), uint32_t(RenderResult_StageFailed));  // no interop buffer

    // A scene without cameras: the default main camera at (0, 1, -5).
    const std::string empty = scene_file("server_bare.json", R"({"version": 1, "instance_array": []})");
    ASSERT_TRUE(mServer->load_scene(empty.c_str()));
    EXPECT_EQ(gpu_camera::get_position(mServer->renderer().get_main_camera()).z, -5.0f);
    EXPECT_EQ(gpu_camera::get_position(mServer->renderer().get_main_camera()).y, 1.0f);
    EXPECT_TRUE(mServer->unload_scene());
    EXPECT_EQ(mServer->renderer().scene(), nullptr);
}

}  // namespace
}  // namespace qel::test
