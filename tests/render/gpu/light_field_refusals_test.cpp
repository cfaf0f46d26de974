// Voxel light fields the renderer cannot take, through the rendering server on
// a device of its own (validation on): a field whose node or voxel array is
// larger than the device binds as one storage buffer fails the scene load (the
// device's limit lowered for the test), and a trace step that cannot run fails
// the frame with one message per cause and records nothing.
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "gpu/vulkan/vk_pipeline.h"
#include "gpu/vulkan/vk_types.h"
#include "processing/pipeline_release.h"
#include "render/scene/rendering_scene.h"
#include "server_fixture.h"

namespace qel::test {
namespace {

constexpr uint32_t kMainCamera = 0xFFFFFFFFu;

template <typename Base>
class LightFieldSceneOn : public ServerTestOn<Base> {
protected:
    template <typename T>
    static void put(std::vector<uint8_t>& out, T value) {
        const size_t at = out.size();
        out.resize(at + sizeof(T));
        std::memcpy(out.data() + at, &value, sizeof(T));
    }
    // A scene of one sparse grid: the eight cells of level 1 at uniform
    // density, a cube of edge 1.5 at the origin (nine nodes, eight voxels).
    std::string grid_scene() {
        std::vector<uint8_t> bytes;
        put<uint32_t>(bytes, 0);  // harmonics degree
        for (int k = 0; k < 3; ++k) put<float>(bytes, 0.0f);  // centre
        put<uint32_t>(bytes, 5);  // grid parameter
        put<float>(bytes, 1.5f);  // root size
        put<uint32_t>(bytes, 8);  // cell codes: the octant at bits 45-47
        for (uint64_t octant = 0; octant < 8; ++octant) put<uint64_t>(bytes, octant << 45);
        put<uint32_t>(bytes, 8);  // their levels
        for (int k = 0; k < 8; ++k) put<uint8_t>(bytes, 1);
        put<uint32_t>(bytes, 27);  // the corners they share
        for (int k = 0; k < 27; ++k) put<float>(bytes, 2.0f);
        put<uint32_t>(bytes, 8);  // one colour each
        for (int k = 0; k < 24; ++k) put<float>(bytes, 0.5f);
        const std::string grid = this->mDir.path + "/grid.bin";
        FILE* f = std::fopen(grid.c_str(), "wb");
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return this->scene_file("grid.json", R"({"version": 1, "instance_array": [], "light_field_array": [
            {"uuid": 1, "type": "sparse_grid", "uri": "grid.bin"}],
            "camera_array": [{"position": [0, 0, 4], "resolution": [32, 32]}]})");
    }
};

using LightFieldLimitTest = LightFieldSceneOn<::testing::Test>;

TEST_F(LightFieldLimitTest, ArraysBeyondTheLargestStorageBufferFailTheLoad) {
    ASSERT_TRUE(start(RenderingServerComponent_Interop));
    const std::string path = grid_scene();
    RenderingScene& gpu = mServer->renderer().gpu_scene();
    ASSERT_TRUE(mServer->load_scene(path.c_str()));
    ASSERT_TRUE(gpu.light_field().present());
    const uint64_t nodeBytes = gpu.light_field().node_buffer()->size;
    const uint64_t voxelBytes = gpu.light_field().voxel_buffer()->size;
    const uint64_t largest = nodeBytes > voxelBytes ? nodeBytes : voxelBytes;
    mServer->unload_scene();

    // A device that binds exactly the larger array takes the field.
    for (uint64_t limit : {largest, largest - 1, uint64_t(144)}) {
        mServer->device()->limits.maxStorageBufferBytes = limit;
        engine.logger.clear();
        const bool loads = limit >= largest;
        EXPECT_EQ(mServer->load_scene(path.c_str()), loads) << limit;
        const std::string refusal = "A light field of " + std::to_string(nodeBytes / 8) + " nodes (" +
                                    std::to_string(nodeBytes) + " bytes) and " + std::to_string(voxelBytes / 104) +
                                    " voxels (" + std::to_string(voxelBytes) +
                                    " bytes) does not fit: the device binds at most " + std::to_string(limit) +
                                    " bytes; refused.";
        EXPECT_EQ(engine.logger.contains(refusal), !loads) << limit;
        EXPECT_EQ(mServer->scene() != nullptr, loads) << limit;
        // A refused field is not there to trace and leaves no buffer to bind.
        EXPECT_EQ(gpu.light_field().present(), loads) << limit;
        EXPECT_EQ(gpu.light_field().node_buffer() != nullptr, loads) << limit;
        EXPECT_EQ(gpu.light_field().voxel_buffer() != nullptr, loads) << limit;
        if (mServer->scene()) mServer->unload_scene();
    }
}

enum class ETraceFault { Program, Properties };
struct TraceFaultCase {
    ETraceFault fault;
    const char* reason;
};
void PrintTo(const TraceFaultCase& c, std::ostream* out) { *out << c.reason; }

class TraceStepTest : public LightFieldSceneOn<::testing::TestWithParam<TraceFaultCase>> {};

TEST_P(TraceStepTest, AStepThatCannotRunFailsTheFrameOnceLoggedAndRecordsNothing) {
    ASSERT_TRUE(start_with_readback(32));
    ASSERT_TRUE(mServer->load_scene(grid_scene().c_str()));
    ASSERT_TRUE(mServer->render_frame(kMainCamera));
    VoxelLightFieldTracePass& pass = mServer->renderer().pipeline().light_field_trace();
    switch (GetParam().fault) {
        case ETraceFault::Program: release_compute_shader(&pass.traceProgram); break;
        case ETraceFault::Properties:
            backend::destroy_constant_buffer(pass.properties);
            pass.properties = nullptr;
            break;
    }
    engine.logger.clear();
    for (uint32_t frame = 0; frame < 2; ++frame) {
        EXPECT_FALSE(mServer->render_frame(kMainCamera)) << frame;
        EXPECT_EQ(mServer->last_frame_code(), uint32_t(RenderResult_NotRendered)) << frame;
    }
    EXPECT_EQ(engine.logger.count_containing(std::string("Cannot trace the light field: ") + GetParam().reason + "."),
              1u);

    // Mended, the same scene draws again.
    ASSERT_TRUE(pass.init(mServer->device()));
    EXPECT_TRUE(mServer->render_frame(kMainCamera));
}

std::string trace_fault_name(const ::testing::TestParamInfo<TraceFaultCase>& info) {
    return info.param.fault == ETraceFault::Program ? "Program" : "Properties";
}

INSTANTIATE_TEST_SUITE_P(Faults, TraceStepTest,
                         ::testing::Values(TraceFaultCase{ETraceFault::Program, "the trace program is missing"},
                                           TraceFaultCase{ETraceFault::Properties,
                                                          "the properties buffer is missing"}),
                         trace_fault_name);

}  // namespace
}  // namespace qel::test
