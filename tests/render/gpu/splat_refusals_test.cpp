// Splats the renderer cannot take, through the rendering server on a device of
// its own (validation on): a splat set larger than the device binds as one
// storage buffer fails the scene load (the device's limit lowered for the
// test), and a splatting step that cannot run fails the frame with one
// message per cause and records nothing, as does the view it fails.
#include <ostream>
#include <string>
#include <vector>

#include "gpu/vulkan/vk_pipeline.h"
#include "gpu/vulkan/vk_types.h"
#include "render/scene/rendering_scene.h"
#include "server_fixture.h"

namespace qel::test {
namespace {

constexpr uint32_t kMainCamera = 0xFFFFFFFFu;

template <typename Base>
class SplatSceneOn : public ServerTestOn<Base> {
protected:
    // A scene of one gaussian field of `count` splats in a row at z = 0.
    std::string splat_scene(uint32_t count, bool withBox = false) {
        std::string ply = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(count) +
                          "\nproperty float x\nproperty float y\nproperty float z\nproperty float f_dc_0\n"
                          "property float f_dc_1\nproperty float f_dc_2\nproperty float opacity\n"
                          "property float scale_0\nproperty float scale_1\nproperty float scale_2\n"
                          "property float rot_0\nproperty float rot_1\nproperty float rot_2\nproperty float rot_3\n"
                          "end_header\n";
        for (uint32_t i = 0; i < count; ++i)
            ply += "0 " + std::to_string(0.2f * float(i)) + " 0 0.5 0.5 0.5 2 -3 -3 -3 1 0 0 0\n";
        this->scene_file("field.ply", ply.c_str());
        if (withBox)
            return this->scene_file("box_and_splats.json", R"({"version": 1, "instance_array": [
                {"instance_type": "primitive", "primitive_type": "box"}], "light_field_array": [
                {"uuid": 1, "type": "gaussian_field", "uri": "field.ply"}]})");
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

// A view that fails while its cause lasts says so once per mode and cause,
// and again once a view of the mode succeeded in between.
TEST_F(SplatLimitTest, AFailingViewIsReportedOncePerCause) {
    ASSERT_TRUE(start_with_readback(32));
    ASSERT_TRUE(mServer->load_scene(splat_scene(5, true).c_str()));
    GaussianSplattingPass& pass = mServer->renderer().pipeline().splatting();
    for (ERenderMode mode : {ERenderMode::Forward, ERenderMode::FastPathTracer, ERenderMode::RefPathTracer}) {
        const char* name = mode == ERenderMode::Forward          ? "Forward"
                           : mode == ERenderMode::FastPathTracer ? "FastPathTracer"
                                                                 : "RefPathTracer";
        const std::string line = std::string("A pass of the ") + name + " view failed (overlays); the view is not rendered.";
        mServer->renderer().set_render_mode(mode);
        engine.logger.clear();
        pass.release_programs();
        for (uint32_t frame = 0; frame < 3; ++frame) EXPECT_FALSE(mServer->render_frame(kMainCamera)) << name;
        EXPECT_EQ(engine.logger.count_containing(line), 1u) << name;
        pass.reload();
        EXPECT_TRUE(mServer->render_frame(kMainCamera)) << name;
        pass.release_programs();
        for (uint32_t frame = 0; frame < 2; ++frame) EXPECT_FALSE(mServer->render_frame(kMainCamera)) << name;
        EXPECT_EQ(engine.logger.count_containing(line), 2u) << name;
        EXPECT_EQ(engine.logger.count_containing("view failed"), 2u) << name;
        pass.reload();
        EXPECT_TRUE(mServer->render_frame(kMainCamera)) << name;
    }

    // The Debug view's own pass, the same way.
    const char* debugLine = "The debug pass failed; the view is not rendered.";
    DebugPass& debug = mServer->renderer().pipeline().debug();
    mServer->renderer().set_render_mode(ERenderMode::Debug);
    engine.logger.clear();
    debug.release();
    for (uint32_t frame = 0; frame < 3; ++frame) EXPECT_FALSE(mServer->render_frame(kMainCamera));
    EXPECT_EQ(engine.logger.count_containing(debugLine), 1u);
    debug.reload();
    EXPECT_TRUE(mServer->render_frame(kMainCamera));
    debug.release();
    EXPECT_FALSE(mServer->render_frame(kMainCamera));
    EXPECT_EQ(engine.logger.count_containing(debugLine), 2u);
    debug.reload();
    EXPECT_TRUE(mServer->render_frame(kMainCamera));
}

enum class EFault { PassPrograms, SortPrograms, SortScratch };
struct FaultCase {
    EFault fault;
    const char* reason;
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.reason; }

class SplatStepTest : public SplatSceneOn<::testing::TestWithParam<FaultCase>> {};

TEST_P(SplatStepTest, AStepThatCannotRunFailsTheFrameOnceLoggedAndRecordsNothing) {
    ASSERT_TRUE(start_with_readback(32));
    ASSERT_TRUE(mServer->load_scene(splat_scene(5).c_str()));
    GaussianSplattingPass& pass = mServer->renderer().pipeline().splatting();
    TransientPool& pool = mServer->renderer().transient_pool();
    std::vector<TransientHandle> held;
    switch (GetParam().fault) {
        case EFault::PassPrograms: pass.release_programs(); break;
        case EFault::SortPrograms: pass.sort.release(); break;
        case EFault::SortScratch:
            // Every slot of the sort's 4096-byte digit histogram is taken.
            for (uint32_t i = 0; i < kTransientSlots; ++i)
                held.push_back(pool.acquire_buffer(4096, 4, 0, uint32_t(EGraphicsBufferType::GPU)));
            break;
    }
    engine.logger.clear();
    for (uint32_t frame = 0; frame < 2; ++frame) {
        EXPECT_FALSE(mServer->render_frame(kMainCamera)) << frame;
        EXPECT_EQ(mServer->last_frame_code(), uint32_t(RenderResult_NotRendered)) << frame;
    }
    EXPECT_EQ(engine.logger.count_containing(std::string("Cannot draw 5 splats: ") + GetParam().reason + "."), 1u);
    // Neither program before the sort was dispatched.
    for (uint32_t k = 0; k < 2; ++k) {
        if (pass.programs[k]) {
            EXPECT_EQ(pass.programs[k]->descriptors.cursor, 0u) << k;
            EXPECT_FALSE(pass.programs[k]->descriptors.cursorRecorded) << k;
        }
    }

    // Mended, the same scene draws again.
    for (TransientHandle& h : held) pool.release(h);
    if (GetParam().fault == EFault::PassPrograms) pass.reload();
    if (GetParam().fault == EFault::SortPrograms) {
        ASSERT_TRUE(pass.sort.init(mServer->device()));
    }
    EXPECT_TRUE(mServer->render_frame(kMainCamera));
}

std::string fault_name(const ::testing::TestParamInfo<FaultCase>& info) {
    switch (info.param.fault) {
        case EFault::PassPrograms: return "PassPrograms";
        case EFault::SortPrograms: return "SortPrograms";
        case EFault::SortScratch: return "SortScratch";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(Faults, SplatStepTest,
                         ::testing::Values(FaultCase{EFault::PassPrograms, "the splatting programs are missing"},
                                           FaultCase{EFault::SortPrograms, "the sort's programs are missing"},
                                           FaultCase{EFault::SortScratch,
                                                     "the transient pool has no buffers left for the sort"}),
                         fault_name);

}  // namespace
}  // namespace qel::test
