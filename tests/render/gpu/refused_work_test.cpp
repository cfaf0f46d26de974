// Work the device layer refuses fails what it belongs to, through the
// rendering server (validation on): a texture table with an entry that is no
// texture is refused, the draws that would read it record nothing, and the
// frame reports the view as not rendered instead of passing without them; so
// is a view whose constants could not be uploaded; a stage callback whose
// dispatch is refused fails its stage.
#include <string>
#include <vector>

#include "asset_db/scene_json.h"
#include "core/math/quaternion.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_pipeline.h"
#include "gpu/vulkan/vk_types.h"
#include "processing/image_writer.h"
#include "processing/pipeline_release.h"
#include "render/components/pack_rgb8.h"
#include "render/injection_points.h"
#include "render/scene/rendering_scene.h"
#include "server_fixture.h"

namespace qel::test {
namespace {

// A post-render callback that binds no buffer, dispatches and reports success.
struct UnboundDispatch {
    ComputeShader* program = nullptr;
    bool active = true;
};
bool dispatch_unbound(uint64_t, uint64_t payload, void* user) {
    auto* d = static_cast<UnboundDispatch*>(user);
    if (!d->active) return true;
    CommandBuffer* cmd = stage_payload<RenderPayload>(payload)->commandBuffer;
    backend::cmdb_set_compute_shader_buffer(cmd, d->program, "_OutputBufferRW", nullptr);
    backend::cmdb_dispatch(cmd, d->program, 1, 1, 1, true);
    return true;
}

TEST_F(RenderingServerTest, AStageWhoseDispatchIsRefusedFails) {
    ASSERT_TRUE(start_with_readback(32));
    UnboundDispatch unbound;
    unbound.program = create_pack_rgb8_program(mServer->device());
    ASSERT_NE(unbound.program, nullptr);
    mServer->renderer().register_callback(InjectionPoint_PostRender, &dispatch_unbound, 1, &unbound);
    mServer->renderer().sort_callbacks();
    mServer->render_frame(0xFFFFFFFFu);
    EXPECT_EQ(mServer->last_frame_code() & RenderResult_StageFailed, uint32_t(RenderResult_StageFailed));
    EXPECT_TRUE(engine.logger.contains("cmdb_dispatch refused: a bind of its pipeline was refused."));
    unbound.active = false;
    mServer->render_frame(0xFFFFFFFFu);
    EXPECT_EQ(mServer->last_frame_code(), uint32_t(RenderResult_NoScene));
    release_compute_shader(&unbound.program);
}

// Planes under a camera that looks down on them, one per texture of 2 x 2
// texels (each of its own red), loaded into the server.
bool load_textured_planes(RenderingServer& server, const std::string& dir, uint32_t textures, bool denoise) {
    SceneAsset scene(memory_globals::system_allocator());
    for (uint32_t i = 0; i < textures; ++i) {
        const uint8_t r = uint8_t(200 - 10 * i);
        const uint8_t texels[4 * 3] = {r, 40, 40, r, 40, 40, r, 40, 40, r, 40, 40};
        const std::string png = dir + "/red" + std::to_string(i) + ".png";
        if (!write_png(png.c_str(), 2, 2, 3, texels, 0)) return false;
        InstanceAsset plane;
        plane.uuid = 7 + i;
        plane.type = EInstanceType::Primitive;
        plane.data.primitive.type = EPrimitiveType::Plane;
        plane.matOverride.set_properties(EMaterialProperty::AlbedoTexture);
        plane.matOverride.albedoTexture = Singleton<StringCache>::get()->intern(png.c_str());
        if (!scene.instanceArray.push_back(plane)) return false;
    }
    CameraAsset camera;
    camera.position = float3(0.0f, 3.0f, 0.0f);
    camera.rotation = quaternion_normalize(quaternion_from_to(float3(0, 0, -1), float3(0, -1, 0)));
    camera.resolution = {32, 32};
    camera.denoise = denoise;
    if (!scene.cameraArray.push_back(camera)) return false;
    const std::string path = dir + "/planes.json";
    return write_scene_json_file(scene, path.c_str(), false) && server.load_scene(path.c_str());
}

// A lit mode, and whether the camera asks for the denoiser, whose step closes
// and begins the recording again in the middle of the view.
struct RefusalCase {
    const char* name;
    ERenderMode mode;
    bool denoise;
};

class RefusedWorkTest : public ServerTestOn<::testing::TestWithParam<RefusalCase>> {};

// With the denoiser, the view's first half goes to the device before the
// filter: refused there, its refused work fails the denoiser's pass.
const char* view_refused_line(const RefusalCase& c) {
    return c.denoise ? "A pass of the FastPathTracer view failed (denoiser); the view is not rendered."
                     : "Work of the view was refused; the view is not rendered.";
}

TEST_P(RefusedWorkTest, RefusedWorkFailsTheViewAndTheSceneDrawsOnceMended) {
    ASSERT_TRUE(start_with_readback(32));
    mServer->renderer().set_render_mode(GetParam().mode);
    if (GetParam().denoise) {
        ASSERT_TRUE(mServer->renderer().pipeline().denoiser().is_enabled());
    }
    ASSERT_TRUE(load_textured_planes(*mServer, mDir.path, 1, GetParam().denoise));
    ASSERT_TRUE(mServer->render_frame(0));

    TextureManager& textures = mServer->renderer().gpu_scene().textures();
    ASSERT_GT(textures.texture_count(), 0u);
    Texture* kept = textures.textures_2d()[0];
    textures.textures_2d()[0] = nullptr;
    engine.logger.clear();
    EXPECT_FALSE(mServer->render_frame(0));
    EXPECT_EQ(mServer->last_frame_code(), uint32_t(RenderResult_NotRendered));
    EXPECT_TRUE(engine.logger.contains("refused binding _BindlessTextures2D: element 0 is no resource."));
    // Said once while the cause lasts, and again after a frame rendered whole;
    // the device layer's own lines follow the same rule.
    const char* refused = view_refused_line(GetParam());
    EXPECT_FALSE(mServer->render_frame(0));
    EXPECT_FALSE(mServer->render_frame(0));
    EXPECT_EQ(engine.logger.count_containing(refused), 1u);
    const size_t linesWhileItLasts = engine.logger.lines.size();
    EXPECT_FALSE(mServer->render_frame(0));
    EXPECT_EQ(engine.logger.lines.size(), linesWhileItLasts);

    textures.textures_2d()[0] = kept;
    EXPECT_TRUE(mServer->render_frame(0));
    textures.textures_2d()[0] = nullptr;
    const size_t linesBefore = engine.logger.lines.size();
    EXPECT_FALSE(mServer->render_frame(0));
    EXPECT_EQ(engine.logger.count_containing(refused), 2u);
    EXPECT_EQ(engine.logger.lines.size() - linesBefore, linesWhileItLasts);
    textures.textures_2d()[0] = kept;
    EXPECT_TRUE(mServer->render_frame(0));
}

// A lasting fault whose detail changes every frame (another texture of the
// table each time) fills the device layer's lists of logged refusals: it says
// once that the rest is not listed, and the view still says, once while the
// fault lasts, that it is not rendered.
TEST_P(RefusedWorkTest, AFaultThatChangesEveryFrameFillsTheListAndTheViewStillSaysSo) {
    ASSERT_TRUE(start_with_readback(32));
    mServer->renderer().set_render_mode(GetParam().mode);
    constexpr uint32_t kTextures = 10;
    ASSERT_TRUE(load_textured_planes(*mServer, mDir.path, kTextures, GetParam().denoise));
    ASSERT_TRUE(mServer->render_frame(0));

    TextureManager& textures = mServer->renderer().gpu_scene().textures();
    ASSERT_GE(textures.texture_count(), kTextures);
    Texture** table = textures.textures_2d();
    const char* refused = view_refused_line(GetParam());
    const char* unlisted = "further refusals of its pipeline are not listed.";
    engine.logger.clear();
    size_t unlistedLines = 0;
    for (uint32_t i = 0; i < kTextures; ++i) {
        Texture* kept = table[i];
        table[i] = nullptr;
        EXPECT_FALSE(mServer->render_frame(0)) << i;
        table[i] = kept;
        const std::string element = "element " + std::to_string(i) + " is no resource.";
        EXPECT_EQ(engine.logger.contains(element.c_str()), i < PipelineDescriptors::kRefusalRoom) << i;
        if (i == PipelineDescriptors::kRefusalRoom) unlistedLines = engine.logger.count_containing(unlisted);
    }
    EXPECT_GT(unlistedLines, 0u);
    EXPECT_EQ(engine.logger.count_containing(unlisted), unlistedLines);  // once while the lists stay full
    EXPECT_EQ(engine.logger.count_containing(refused), 1u);

    // Mended, then the first fault again: said again.
    const size_t elementZero = engine.logger.count_containing("element 0 is no resource.");
    EXPECT_TRUE(mServer->render_frame(0));
    Texture* kept0 = table[0];
    table[0] = nullptr;
    EXPECT_FALSE(mServer->render_frame(0));
    EXPECT_EQ(engine.logger.count_containing(refused), 2u);
    EXPECT_EQ(engine.logger.count_containing("element 0 is no resource."), 2 * elementZero);  // said again
    table[0] = kept0;
    EXPECT_TRUE(mServer->render_frame(0));
}

// The denoiser submits what the view recorded and begins the recording again:
// work refused before it (the path tracer's noise offsets) still fails the view.
TEST_F(RenderingServerTest, WorkRefusedBeforeTheDenoiserFailsTheView) {
    ASSERT_TRUE(start_with_readback(32));
    mServer->renderer().set_render_mode(ERenderMode::FastPathTracer);
    ASSERT_TRUE(mServer->renderer().pipeline().denoiser().is_enabled());
    ASSERT_TRUE(load_sphere_scene(32, true));
    ASSERT_TRUE(mServer->render_frame(0));

    GraphicsBuffer*& offsets = mServer->renderer().globals().mLdbn.mOffsetsBuffer;
    GraphicsBuffer* kept = offsets;
    offsets = nullptr;
    EXPECT_FALSE(mServer->render_frame(0));
    EXPECT_EQ(mServer->last_frame_code(), uint32_t(RenderResult_NotRendered));
    EXPECT_TRUE(engine.logger.contains("refused binding _LDBNOffsetBuffer to no resource."));
    offsets = kept;
    EXPECT_TRUE(mServer->render_frame(0));
}

// Views that share one recording each upload their constants. The upload
// that finds every staging storage taken makes one more; when the device
// cannot, that view would render with the constants of the view before it:
// it is reported not rendered, and the recording, half of whose work is
// missing, is not submitted. The next recording renders every view.
TEST_F(RenderingServerTest, AViewWhoseConstantsUploadIsRefusedIsNotRendered) {
    ASSERT_TRUE(start_with_readback(32));
    ASSERT_TRUE(load_textured_planes(*mServer, mDir.path, 1, false));
    ASSERT_TRUE(mServer->render_frame(0));
    Renderer& renderer = mServer->renderer();
    RenderViewDesc view;
    view.commandQueue = renderer.command_queue();
    view.commandBuffer = renderer.command_buffer();
    view.renderMode = ERenderMode::Forward;
    view.gpuScene = &renderer.gpu_scene();
    view.globals = &renderer.globals();
    view.cameraIndex = 0;
    view.transientPool = &renderer.transient_pool();
    const uint32_t storages = renderer.globals().mGlobalConstants->staging.size();
    // One view per storage: the last one's upload makes one more.
    auto record = [&](bool failLast, std::vector<bool>& rendered) {
        renderer.transient_pool().begin_frame();
        backend::reset_command_buffer(view.commandBuffer);
        for (uint32_t i = 0; i < storages; ++i) {
            if (failLast && i + 1 == storages) vk_backend::fail_device_allocation(1);
            rendered.push_back(renderer.pipeline().record_view(view, renderer.color_target()));
            vk_backend::fail_device_allocation(0);
        }
        backend::close_command_buffer(view.commandBuffer);
        return backend::submit_command_buffer(view.commandQueue, view.commandBuffer) &&
               backend::wait_command_queue(view.commandQueue);
    };
    engine.logger.clear();
    std::vector<bool> rendered, expected(storages, true);
    EXPECT_FALSE(record(true, rendered));
    expected.back() = false;
    EXPECT_EQ(rendered, expected);
    EXPECT_EQ(engine.logger.count_containing("Work of the view was refused; the view is not rendered."), 1u);
    EXPECT_EQ(renderer.globals().mGlobalConstants->staging.size(), storages);

    rendered.clear();
    EXPECT_TRUE(record(false, rendered));
    EXPECT_EQ(rendered, std::vector<bool>(storages, true));
    EXPECT_EQ(renderer.globals().mGlobalConstants->staging.size(), storages + 1);
}

INSTANTIATE_TEST_SUITE_P(LitModes, RefusedWorkTest,
                         ::testing::Values(RefusalCase{"Forward", ERenderMode::Forward, false},
                                           RefusalCase{"FastPathTracer", ERenderMode::FastPathTracer, false},
                                           RefusalCase{"DenoisedFastPathTracer", ERenderMode::FastPathTracer, true},
                                           RefusalCase{"RefPathTracer", ERenderMode::RefPathTracer, false}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qel::test
