// The rendering server on a device of its own (validation and synchronisation
// checks on): start-up and shutdown twice over, frames without a scene, scene
// loading and unloading with their failures, the main camera of a loaded
// scene, the renderer never keeping a scene that a failed load destroyed,
// scene files the loader must refuse whole (sub-scene cycles, dynamic meshes
// larger than indices or the device reach), and the transient pool staying
// bounded over many scene sizes; a device the programs cannot run on refused
// at start-up with what it lacks.
#include <string>

#include "gpu/vulkan/vk_backend.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/scene_instance.h"
#include "render/transient_pool.h"
#include "server_fixture.h"

namespace qel::test {
namespace {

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

// A device without something the renderer needs is refused at start-up, the
// message naming it; the same machine starts once nothing is held back.
TEST_F(RenderingServerTest, ADeviceThatLacksWhatTheProgramsNeedIsRefusedByName) {
    DeviceLimits fewInvocations;
    fewInvocations.maxComputeWorkGroupInvocations = 512;
    DeviceLimits shortColumns;
    shortColumns.maxComputeWorkGroupSize[1] = 16;
    struct Case {
        const char* what;
        const char* hiddenExtension;
        const DeviceLimits* caps;
        const char* refusal;
    };
    const Case cases[] = {
        {"no compute derivatives", "VK_KHR_compute_shader_derivatives", nullptr,
         "The device lacks VK_KHR_compute_shader_derivatives, which the renderer needs."},
        {"512 invocations", nullptr, &fewInvocations,
         "The device runs at most 512 invocations in one compute work group (maxComputeWorkGroupInvocations); "
         "program "},
        {"columns of 16", nullptr, &shortColumns,
         "The device's compute work groups span at most 16 along y (maxComputeWorkGroupSize[1]); program 3 "
         "(radiance_mips.comp) needs 32."},
    };
    for (const Case& c : cases) {
        engine.logger.clear();
        vk_backend::hide_device_extension(c.hiddenExtension);
        vk_backend::cap_device_limits(c.caps);
        const bool started = start(RenderingServerComponent_Interop);
        vk_backend::hide_device_extension(nullptr);
        vk_backend::cap_device_limits(nullptr);
        EXPECT_FALSE(started) << c.what;
        EXPECT_EQ(engine.logger.count_containing(c.refusal), 1u) << c.what;
        EXPECT_FALSE(engine.logger.contains("offers no ray tracing")) << c.what;
        EXPECT_EQ(mServer->device(), nullptr) << c.what;
        mServer->shutdown();
        ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
        backend::enable_debug_layer();
    }
    EXPECT_TRUE(start(RenderingServerComponent_Interop));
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

TEST_F(RenderingServerTest, SubSceneCyclesFailTheLoadWithTheirChain) {
    ASSERT_TRUE(start(RenderingServerComponent_Interop));
    const std::string self = scene_file("cycle_self.json", R"({"version": 1, "instance_array": [
        {"instance_type": "primitive", "primitive_type": "box"},
        {"instance_type": "subscene", "uri": "cycle_self.json"}]})");
    const std::string a = scene_file("cycle_a.json", R"({"version": 1, "instance_array": [
        {"instance_type": "primitive", "primitive_type": "sphere"},
        {"instance_type": "subscene", "uri": "cycle_b.json"}]})");
    const std::string b = scene_file("cycle_b.json", R"({"version": 1, "instance_array": [
        {"instance_type": "subscene", "uri": "cycle_a.json"}]})");
    for (const std::string& path : {self, a}) {
        EXPECT_FALSE(mServer->load_scene(path.c_str())) << path;
        EXPECT_TRUE(engine.logger.contains("Failed to load scene: " + path)) << path;
        EXPECT_EQ(mServer->scene(), nullptr);
        EXPECT_EQ(mServer->renderer().scene(), nullptr);
    }
    EXPECT_TRUE(engine.logger.contains("Sub-scene cycle refused: " + self + " -> " + self));
    EXPECT_TRUE(engine.logger.contains("Sub-scene cycle refused: " + a + " -> " + b + " -> " + a));
    // B on its own names A, which names B: refused the same way, from its side.
    EXPECT_FALSE(mServer->load_scene(b.c_str()));
    EXPECT_TRUE(engine.logger.contains("Sub-scene cycle refused: " + b + " -> " + a + " -> " + b));
    // Nothing of the refused files is held, and the next scene loads.
    const std::string good = scene_file("cycle_none.json", R"({"version": 1, "instance_array": [
        {"instance_type": "subscene", "uri": "cycle_leaf.json"}, {"instance_type": "subscene", "uri": "cycle_leaf.json"}]})");
    scene_file("cycle_leaf.json", R"({"version": 1, "instance_array": [
        {"instance_type": "primitive", "primitive_type": "box"}]})");
    ASSERT_TRUE(mServer->load_scene(good.c_str()));
    EXPECT_EQ(mServer->scene()->meshInstances.size(), 2u);  // one file twice is no cycle
    EXPECT_TRUE(mServer->unload_scene());
}

TEST_F(RenderingServerTest, DynamicMeshesBeyondIndicesOrTheDeviceFailTheLoad) {
    ASSERT_TRUE(start(RenderingServerComponent_Interop));
    const DeviceLimits limits = backend::get_device_limits(mServer->device());
    ASSERT_GT(limits.maxStorageBufferBytes, 0u);
    // Padded to 128, 4294967200 vertices wrap a 32-bit count to 0; one more
    // block of vertices than the device binds as one buffer is too many too.
    const uint64_t deviceMax = limits.maxStorageBufferBytes / 48 + 128;
    struct Case {
        uint64_t vertices, triangles;
    };
    for (const Case& c : {Case{4294967200ull, 1}, Case{4294967295ull, 4294967295ull}, Case{deviceMax, 64},
                          Case{1000, 4294967295ull}}) {
        const std::string json = R"({"version": 1, "instance_array": [{"instance_type": "primitive", "primitive_type": "box"},
            {"instance_type": "dynamic_mesh", "num_vertices": )" +
                                 std::to_string(c.vertices) + R"(, "num_triangles": )" + std::to_string(c.triangles) +
                                 "}]}";
        const std::string path = scene_file("huge_dynamic.json", json.c_str());
        EXPECT_FALSE(mServer->load_scene(path.c_str())) << c.vertices << " " << c.triangles;
        EXPECT_TRUE(engine.logger.contains("A dynamic mesh of " + std::to_string(c.vertices) + " vertices and " +
                                           std::to_string(c.triangles) + " triangles does not fit; refused."))
            << c.vertices;
        EXPECT_EQ(mServer->scene(), nullptr);
        EXPECT_EQ(mServer->renderer().scene(), nullptr);
        EXPECT_EQ(mServer->renderer().gpu_scene().vertex_buffer(), nullptr);
    }
    // A dynamic mesh that fits still loads after the refusals.
    const std::string fits = scene_file("fitting_dynamic.json", R"({"version": 1, "instance_array": [
        {"instance_type": "dynamic_mesh", "num_vertices": 1000, "num_triangles": 100}]})");
    ASSERT_TRUE(mServer->load_scene(fits.c_str()));
    EXPECT_EQ(mServer->renderer().gpu_scene().vertex_count(), 1024u);
    EXPECT_TRUE(mServer->unload_scene());
}

TEST_F(RenderingServerTest, ThePoolStaysBoundedOverManySceneSizes) {
    ASSERT_TRUE(start(RenderingServerComponent_Interop));
    TransientPool& pool = mServer->renderer().transient_pool();
    // Every size makes scratch of its own size (deformation, schedules): a
    // loop over scenes of new sizes must not keep the earlier ones.
    uint32_t firstCount = 0;
    for (uint32_t k = 0; k < 12; ++k) {
        const uint32_t vertices = 500 + 300 * k, triangles = 100 + 70 * k;
        const std::string json = R"({"version": 1, "instance_array": [{"instance_type": "dynamic_mesh", "num_vertices": )" +
                                 std::to_string(vertices) + R"(, "num_triangles": )" + std::to_string(triangles) + "}]}";
        const std::string path = scene_file("sized_dynamic.json", json.c_str());
        ASSERT_TRUE(mServer->load_scene(path.c_str())) << k;
        ASSERT_TRUE(mServer->renderer().gpu_scene().has_dynamic_geometry()) << k;
        mServer->update_and_render();
        if (k == 0) firstCount = pool.resource_count();
        EXPECT_LE(pool.resource_count(), firstCount) << k;
        EXPECT_LE(pool.entry_count(), firstCount) << k;
    }
    EXPECT_GT(firstCount, 0u);
    EXPECT_TRUE(mServer->unload_scene());
    EXPECT_EQ(pool.resource_count(), 0u);
}

}  // namespace
}  // namespace qel::test
