// Splats the renderer cannot take, through the rendering server on a device of
// its own (validation on): a splat set larger than the device binds as one
// storage buffer fails the scene load (the device's limit lowered for the
// test).
#include <string>
#include <vector>

#include "gpu/vulkan/vk_types.h"
#include "render/scene/rendering_scene.h"
#include "server_fixture.h"

namespace qel::test {
namespace {

template <typename Base>
class SplatSceneOn : public ServerTestOn<Base> {
protected:
    // A scene of one gaussian field of `count` splats in a row at z = 0.
    std::string splat_scene(uint32_t count) {
        std::string ply = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(count) +
                          "\nproperty float x\nproperty float y\nproperty float z\nproperty float f_dc_0\n"
                          "property float f_dc_1\nproperty float f_dc_2\nproperty float opacity\n"
                          "property float scale_0\nproperty float scale_1\nproperty float scale_2\n"
                          "property float rot_0\nproperty float rot_1\nproperty float rot_2\nproperty float rot_3\n"
                          "end_header\n";
        for (uint32_t i = 0; i < count; ++i)
            ply += "0 " + std::to_string(0.2f * float(i)) + " 0 0.5 0.5 0.5 2 -3 -3 -3 1 0 0 0\n";
        this->scene_file("field.ply", ply.c_str());
        return this->scene_file("splats.json", R"({"version": 1, "instance_array": [], "light_field_array": [
            {"uuid": 1, "type": "gaussian_field", "uri": "field.ply"}]})");
    }
};

using SplatLimitTest = SplatSceneOn<::testing::Test>;

TEST_F(SplatLimitTest, SplatsBeyondTheLargestStorageBufferFailTheLoad) {
    ASSERT_TRUE(start(RenderingServerComponent_Interop));
    const std::string path = splat_scene(5);
    RenderingScene& gpu = mServer->renderer().gpu_scene();
    // Five splats take 720 bytes: a device that binds exactly that takes them.
    struct Case {
        uint64_t limit;
        bool loads;
    };
    for (const Case& c : {Case{720, true}, Case{719, false}, Case{144, false}}) {
        mServer->device()->limits.maxStorageBufferBytes = c.limit;
        engine.logger.clear();
        EXPECT_EQ(mServer->load_scene(path.c_str()), c.loads) << c.limit;
        const std::string refusal = "A splat set of 5 splats (720 bytes) does not fit: the device binds at most " +
                                    std::to_string(c.limit) + " bytes; refused.";
        EXPECT_EQ(engine.logger.contains(refusal), !c.loads) << c.limit;
        EXPECT_EQ(engine.logger.contains("Failed to load scene: " + path), !c.loads) << c.limit;
        EXPECT_EQ(mServer->scene() != nullptr, c.loads) << c.limit;
        // A refused set leaves no count to draw from and no buffer to bind.
        EXPECT_EQ(gpu.splats().splat_count(), c.loads ? 5u : 0u) << c.limit;
        EXPECT_EQ(gpu.splats().splat_buffer() != nullptr, c.loads) << c.limit;
    }
}

}  // namespace
}  // namespace qel::test
