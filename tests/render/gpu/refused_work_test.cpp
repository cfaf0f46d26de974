// Work the device layer refuses fails what it belongs to, through the
// rendering server (validation on): a texture table with an entry that is no
// texture is refused, the draws that would read it record nothing, and the
// frame reports the view as not rendered instead of passing without them; a
// stage callback whose dispatch is refused fails its stage.
#include <string>

#include "asset_db/scene_json.h"
#include "core/math/quaternion.h"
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

// A lit mode, and whether the camera asks for the denoiser, whose step closes
// and begins the recording again in the middle of the view.
struct RefusalCase {
    const char* name;
    ERenderMode mode;
    bool denoise;
};

class RefusedWorkTest : public ServerTestOn<::testing::TestWithParam<RefusalCase>> {};

TEST_P(RefusedWorkTest, RefusedWorkFailsTheViewAndTheSceneDrawsOnceMended) {
    ASSERT_TRUE(start_with_readback(32));
    mServer->renderer().set_render_mode(GetParam().mode);
    if (GetParam().denoise) {
        ASSERT_TRUE(mServer->renderer().pipeline().denoiser().is_enabled());
    }
    const uint8_t texels[4 * 3] = {200, 40, 40, 200, 40, 40, 200, 40, 40, 200, 40, 40};
    const std::string png = mDir.path + "/red.png";
    ASSERT_TRUE(write_png(png.c_str(), 2, 2, 3, texels, 0));
    SceneAsset scene(memory_globals::system_allocator());
    InstanceAsset plane;
    plane.uuid = 7;
    plane.type = EInstanceType::Primitive;
    plane.data.primitive.type = EPrimitiveType::Plane;
    plane.matOverride.set_properties(EMaterialProperty::AlbedoTexture);
    plane.matOverride.albedoTexture = intern(png);
    scene.instanceArray.push_back(plane);
    CameraAsset camera;
    camera.position = float3(0.0f, 3.0f, 0.0f);
    camera.rotation = quaternion_normalize(quaternion_from_to(float3(0, 0, -1), float3(0, -1, 0)));
    camera.resolution = {32, 32};
    camera.denoise = GetParam().denoise;
    scene.cameraArray.push_back(camera);
    const std::string path = mDir.path + "/plane.json";
    ASSERT_TRUE(write_scene_json_file(scene, path.c_str(), false));
    ASSERT_TRUE(mServer->load_scene(path.c_str()));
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
    const char* refused = "Work of the view was refused; the view is not rendered.";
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

// The denoiser submits what the view recorded and begins the recording again:
// work refused before it (the path tracer's noise offsets) still fails the view.
TEST_F(RenderingServerTest, WorkRefusedBeforeTheDenoiserFailsTheView) {
    ASSERT_TRUE(start_with_readback(32));
    mServer->renderer().set_render_mode(ERenderMode::FastPathTracer);
    ASSERT_TRUE(mServer->renderer().pipeline().denoiser().is_enabled());
    SceneAsset scene(memory_globals::system_allocator());
    InstanceAsset sphere;
    sphere.uuid = 7;
    sphere.type = EInstanceType::Primitive;
    sphere.data.primitive.type = EPrimitiveType::Sphere;
    scene.instanceArray.push_back(sphere);
    CameraAsset camera;
    camera.position = float3(0.0f, 0.0f, 4.0f);
    camera.resolution = {32, 32};
    camera.denoise = true;
    scene.cameraArray.push_back(camera);
    const std::string path = mDir.path + "/sphere.json";
    ASSERT_TRUE(write_scene_json_file(scene, path.c_str(), false));
    ASSERT_TRUE(mServer->load_scene(path.c_str()));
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

INSTANTIATE_TEST_SUITE_P(LitModes, RefusedWorkTest,
                         ::testing::Values(RefusalCase{"Forward", ERenderMode::Forward, false},
                                           RefusalCase{"FastPathTracer", ERenderMode::FastPathTracer, false},
                                           RefusalCase{"DenoisedFastPathTracer", ERenderMode::FastPathTracer, true},
                                           RefusalCase{"RefPathTracer", ERenderMode::RefPathTracer, false}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qel::test
