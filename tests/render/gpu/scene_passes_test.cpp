// The sky and post-processing passes through their argument records, as the
// render pipeline calls them: every resource comes from a built GPU scene and
// the global resources, and every name the programs read gets bound.
#include <vector>

#include "post_fixture.h"
#include "render/global_resources.h"
#include "render/passes/post_process_pass.h"
#include "render/passes/sky_pass.h"
#include "render/scene/rendering_scene.h"
#include "render/scene/scene_instance.h"
#include "scene_fixture.h"

namespace qel::test {
namespace {

// Builds a scene of one box and one SMAA camera, uploads it with the global resources and the post
// pass, then runs the sky pass over a grey colour target and the post pass into an sRGB output,
// which is read back. The pass arguments come only from the built scene, the globals, the
// fixture's pool and the three targets. The whole run is scoped so every object is released and
// shut down before the fixture tears down.
class ScenePassesTest : public PostFixture {};

TEST_F(ScenePassesTest, PassesTakeTheirResourcesFromTheSceneAndTheGlobals) {
    Allocator* a = memory_globals::system_allocator();
    // Shared by the camera resolution, the pool, all three targets and the readback, which expects
    // size * size texels of 4 bytes.
    const uint32_t size = 32;
    {
        TestAssets assets(a);
        const AssetRef box = assets.mesh("box", [](MeshAsset& m) { generate_box_mesh(&m, 1.0f); });
        SceneInstance instance(a);
        add_mesh_entity(instance, box, float3(0.0f, 0.0f, -5.0f));
        CameraEntity* camera = a->make_new<CameraEntity>();
        camera->asset.resolution = uint2{size, size};
        camera->asset.antiAliasing = EAntiAliasing::SMAA;
        ASSERT_TRUE(instance.add_camera(camera));

        RenderingScene scene(a);
        scene.init(device());
        scene.build(instance);
        scene.upload(queue(), mCmd);
        GlobalResources globals(a);
        globals.startup(device(), QEL_ASSETS_DIR);
        ASSERT_TRUE(globals.upload(queue(), mCmd));
        // Each upload records into mCmd, so the buffer is reset before the next stage records its
        // own work.
        backend::reset_command_buffer(mCmd);

        PostProcessPass post(a);
        ASSERT_TRUE(post.init(device(), QEL_ASSETS_DIR, ETextureFormat::RGBA8_SRGB));
        post.upload(queue(), mCmd);
        backend::reset_command_buffer(mCmd);
        SkyPass sky;
        ASSERT_TRUE(sky.init(device(), ETextureFormat::RG11B10_Float, ETextureFormat::D32_Float));
        // Sizes the pool that postArgs.pool points at below to match the render targets.
        start_pool(size, size);

        GlobalConstants g;
        g.cameraIndex = 0;
        // An envMapIndex of -1 selects no environment map, which the all-black pixel check below
        // depends on.
        g.envMapIndex = -1;
        g.renderWidth = g.renderHeight = float(size);
        g.invRenderWidth = g.invRenderHeight = 1.0f / size;
        backend::set_constant_buffer_data(globals.mGlobalConstants, &g, sizeof(g));
        // Setting the data only fills the CPU side; the upload command in mCmd is what makes the
        // pass programs see these values.
        backend::cmdb_upload_constant_buffer(mCmd, globals.mGlobalConstants);

        // Formats match what the passes were initialised with: RG11B10_Float colour and D32_Float
        // depth for the sky, RGBA8_SRGB output for the post pass.
        RenderTexture* colour = render_target(size, size, ETextureFormat::RG11B10_Float, ETextureFlags::UAV);
        RenderTexture* depth = render_target(size, size, ETextureFormat::D32_Float);
        RenderTexture* output = render_target(size, size, ETextureFormat::RGBA8_SRGB);
        const float4 grey(0.5f, 0.5f, 0.5f, 1.0f);
        backend::cmdb_clear_render_texture(mCmd, colour, &grey);
        backend::cmdb_clear_depth(mCmd, depth, 0.0f);  // the far plane: the sky fills it
        // Cleared so the "unknown binding" check sees only messages from the two passes and the
        // readback.
        log().clear();

        SkyPassArgs skyArgs;
        skyArgs.scene = &scene;
        skyArgs.globals = &globals;
        skyArgs.width = size;
        skyArgs.height = size;
        skyArgs.commandBuffer = mCmd;
        skyArgs.colorTarget = colour;
        skyArgs.depthTarget = depth;
        sky.execute(skyArgs);

        PostProcessArgs postArgs;
        postArgs.pool = &mPool;
        postArgs.globals = &globals;
        postArgs.scene = &scene;
        // Camera 0 is the same camera that g.cameraIndex selects.
        postArgs.camera = &scene.cameras().get(0);
        postArgs.commandBuffer = mCmd;
        postArgs.inputColor = colour;
        postArgs.outputTarget = output;
        postArgs.cameraBuffer = scene.cameras().buffer();
        post.execute(postArgs);
        const std::vector<uint8_t> out = read(output, uint64_t(size) * size * 4);
        EXPECT_FALSE(log().contains("unknown binding"));
        // No environment: the sky covered the grey with black everywhere.
        for (uint32_t i = 0; i < size * size; ++i) ASSERT_EQ(out[i * 4] + out[i * 4 + 1] + out[i * 4 + 2], 0) << i;

        sky.release();
        post.release();
        globals.release();
        scene.shutdown();
    }
}

}  // namespace
}  // namespace qel::test
