// Ray queries and a ray-tracing pipeline through acceleration structures
// built by the device layer.
#include <cstdint>
#include <vector>

#include "core/math/types.h"
#include "gpu/vulkan/vk_pipeline.h"
#include "program_fixture.h"

namespace qel::test {
namespace {

// One triangle in the z = 0 plane, its instance moved to z = -1: rays down
// the z axis from z = 2 hit it at distance 3.
class RayTracingTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        const float vertices[] = {-1.0f, -1.0f, 0.0f, 1.0f, -1.0f, 0.0f, 0.0f, 1.0f, 0.0f};
        const uint32_t indices[] = {0, 1, 2};
        GraphicsBuffer* vb = buffer(sizeof(vertices), EGraphicsBufferType::Upload, EGraphicsBufferFlags::ASInput);
        GraphicsBuffer* ib = buffer(sizeof(indices), EGraphicsBufferType::Upload, EGraphicsBufferFlags::ASInput);
        backend::set_buffer_data(vb, vertices, sizeof(vertices), 0);
        backend::set_buffer_data(ib, indices, sizeof(indices), 0);
        mBlas = backend::create_blas(device(), vb, 2, 0, ib, 1, 0, 12);
        mTlas = backend::create_tlas(device(), 1);
        const float4x4 moved(float4(1, 0, 0, 0), float4(0, 1, 0, 0), float4(0, 0, 1, 0), float4(0, 0, -1, 1));
        backend::set_tlas_instance_blas(mTlas, 0, mBlas, true);
        backend::set_tlas_instance_transform(mTlas, 0, &moved);
        ASSERT_TRUE(backend::upload_tlas_instances(mTlas));
        backend::cmdb_build_blas(mCmd, mBlas);
        backend::cmdb_build_tlas(mCmd, mTlas);
        // Built on their own: a test's refused work fails its whole recording.
        run();
    }
    void TearDown() override {
        backend::destroy_tlas(mTlas);
        backend::destroy_blas(mBlas);
        ProgramTest::TearDown();
    }

    BLAS* mBlas = nullptr;
    TLAS* mTlas = nullptr;
};

TEST_F(RayTracingTest, RayQueryHitsAndMisses) {
    ComputeShader* shader = backend::create_compute_shader(device(), program(kRayQuery));
    const float origins[] = {
        0.0f, 0.0f, 2.0f, 0.0f,  // through the triangle
        5.0f, 5.0f, 2.0f, 0.0f,  // far beside it
        0.9f, 0.9f, 2.0f, 0.0f,  // inside its bounds, outside the triangle
    };
    GraphicsBuffer* rays = upload(origins, sizeof(origins));
    GraphicsBuffer* results = buffer(3 * sizeof(float));
    backend::cmdb_set_compute_shader_rtas(mCmd, shader, "_SceneTLAS", mTlas);
    backend::cmdb_set_compute_shader_buffer(mCmd, shader, "_RayOriginBuffer", rays);
    backend::cmdb_set_compute_shader_buffer(mCmd, shader, "_RayQueryResultRW", results);
    backend::cmdb_dispatch(mCmd, shader, 3, 1, 1, true);
    std::vector<float> t = read<float>(results, 3);
    EXPECT_NEAR(t[0], 3.0f, 1e-4f);
    EXPECT_EQ(t[1], -1.0f);
    EXPECT_EQ(t[2], -1.0f);
    EXPECT_FALSE(log().contains("unknown binding"));
    backend::destroy_compute_shader(shader);
}

TEST_F(RayTracingTest, PipelineTracesThroughTheShaderBindingTable) {
    const uint32_t buffersBefore = device()->liveBuffers.load();
    RTPipeline* pipeline = backend::create_rt_pipeline(device(), program(kTraceRaygen), program(kTraceMiss),
                                                       program(kTraceHit));
    ASSERT_NE(pipeline->pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(device()->liveBuffers.load(), buffersBefore + 1);  // the table
    const uint32_t base = device()->rt.shaderGroupBaseAlignment;
    EXPECT_EQ(pipeline->regions[0].deviceAddress % base, 0u);
    EXPECT_EQ(pipeline->regions[1].deviceAddress, pipeline->regions[0].deviceAddress + base);
    EXPECT_EQ(pipeline->regions[3].size, 0u);

    GraphicsBuffer* results = buffer(2 * sizeof(float));
    backend::cmdb_set_rt_pipeline_rtas(mCmd, pipeline, "_SceneTLAS", mTlas);
    backend::cmdb_set_rt_pipeline_buffer(mCmd, pipeline, "_TraceResultRW", results, 0);
    backend::cmdb_trace_rays(mCmd, pipeline, 2, 1, 1);
    EXPECT_EQ(pipeline->descriptors.cursor, 1u);
    std::vector<float> t = read<float>(results, 2);
    EXPECT_NEAR(t[0], 3.0f, 1e-4f);  // closest hit
    EXPECT_EQ(t[1], -1.0f);          // miss
    EXPECT_FALSE(log().contains("unknown binding"));

    const uint32_t pipelinesLive = device()->liveRTPipelines.load();
    const uint32_t buffersLive = device()->liveBuffers.load();
    backend::destroy_rt_pipeline(pipeline);
    EXPECT_EQ(device()->liveRTPipelines.load(), pipelinesLive - 1);
    EXPECT_EQ(device()->liveBuffers.load(), buffersLive - 1);
}

// Without a pipeline there are no group handles to read: creation says so,
// makes no table and gives no pipeline, and a trace records nothing.
TEST_F(RayTracingTest, FailedPipelineAsksForNoGroupHandles) {
    ShaderCode broken(memory_globals::system_allocator());
    ASSERT_TRUE(broken.code.resize(64));
    const uint32_t buffersBefore = device()->liveBuffers.load();
    const uint32_t pipelinesBefore = device()->liveRTPipelines.load();
    RTPipeline* pipeline = backend::create_rt_pipeline(device(), program(kTraceRaygen), &broken, program(kTraceHit));
    EXPECT_EQ(pipeline, nullptr);
    EXPECT_EQ(log().count_containing("Failed to create the shader module of"), 1u);
    EXPECT_FALSE(log().contains("shader group handles"));
    EXPECT_EQ(device()->liveBuffers.load(), buffersBefore);
    EXPECT_EQ(device()->liveRTPipelines.load(), pipelinesBefore);
    const uint32_t refused = backend::get_refused_work_count(mCmd);
    backend::cmdb_trace_rays(mCmd, pipeline, 1, 1, 1);
    EXPECT_EQ(backend::get_refused_work_count(mCmd), refused + 1);
    run();
}

// A lasting fault whose offset changes fills the pipeline's list of logged
// refusals: one line says the rest is not listed, once while the list stays
// full, and a refusal of a new cause is still said. A recording that runs the
// pipeline's work whole starts the list again.
TEST_F(RayTracingTest, AFullListOfRefusalsSaysSoAndStillSaysANewCause) {
    RTPipeline* pipeline = backend::create_rt_pipeline(device(), program(kTraceRaygen), program(kTraceMiss),
                                                       program(kTraceHit));
    GraphicsBuffer* results = buffer(2 * sizeof(float));
    enum : uint32_t { kOffset = 1, kNoTlas = 2 };
    uint64_t offset = results->size;  // past the end, another one each recording
    auto record = [&](uint32_t faults) {
        backend::cmdb_set_rt_pipeline_rtas(mCmd, pipeline, "_SceneTLAS", faults & kNoTlas ? nullptr : mTlas);
        backend::cmdb_set_rt_pipeline_buffer(mCmd, pipeline, "_TraceResultRW", results,
                                             faults & kOffset ? offset++ : 0);
        backend::cmdb_trace_rays(mCmd, pipeline, 2, 1, 1);
        run();
    };
    struct Step {
        uint32_t faults, recordings;
        size_t offsets, noTlas, unlisted;  // lines logged so far
    };
    const Step steps[] = {
        {kOffset, 8, 8, 0, 0},            // a new offset each time fills the list
        {kOffset, 2, 8, 0, 1},            // the rest is not listed, said once
        {kOffset | kNoTlas, 2, 8, 1, 1},  // a new cause is still said, once
        {0, 1, 8, 1, 1},                  // a whole recording
        {kOffset, 9, 16, 1, 2},           // the list starts again
    };
    log().clear();
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        for (uint32_t r = 0; r < s.recordings; ++r) record(s.faults);
        EXPECT_EQ(log().count_containing("Buffer bind offset"), s.offsets) << "step " << i;
        EXPECT_EQ(log().count_containing("refused binding _SceneTLAS to no resource."), s.noTlas) << "step " << i;
        EXPECT_EQ(log().count_containing("further refusals of its pipeline are not listed."), s.unlisted)
            << "step " << i;
    }
    EXPECT_NEAR(read<float>(results, 1)[0], 3.0f, 1e-4f);  // the whole recording traced
    backend::destroy_rt_pipeline(pipeline);
}

}  // namespace
}  // namespace qel::test
