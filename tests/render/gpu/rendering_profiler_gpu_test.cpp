// The profiler around recorded work on the device.
#include <gtest/gtest.h>

#include "render/rendering_profiler.h"
#include "render_program_test.h"

namespace qel::test {
namespace {

class RenderingProfilerGpuTest : public RenderProgramTest {};

TEST_F(RenderingProfilerGpuTest, MeasuresMarkedStagesOnly) {
    RenderingProfiler profiler(memory_globals::system_allocator());
    profiler.init(device());
    GraphicsBuffer* a = buffer(4 << 20);
    GraphicsBuffer* b = buffer(4 << 20);

    for (int frame = 0; frame < 2; ++frame) {
        profiler.begin_frame();
        profiler.begin_cpu_stage(kCpuPreRender);
        profiler.begin_gpu_stage(mCmd, kGpuPreRender);
        profiler.begin_gpu_stage(mCmd, kGpuUpdateRtas);
        backend::cmdb_copy_buffer(mCmd, a, 0, b, 0, 4 << 20);
        profiler.end_gpu_stage(mCmd, kGpuUpdateRtas);
        profiler.end_gpu_stage(mCmd, kGpuPreRender);
        run();
        profiler.end_cpu_stage(kCpuPreRender);
        profiler.resolve();

        const StageTime outer = profiler.gpu_stage(kGpuPreRender);
        const StageTime inner = profiler.gpu_stage(kGpuUpdateRtas);
        EXPECT_GT(outer.end, 0u) << frame;
        EXPECT_LE(outer.start, inner.start) << frame;
        EXPECT_GE(outer.end, inner.end) << frame;
        EXPECT_GE(profiler.cpu_stage(kCpuPreRender).end, profiler.cpu_stage(kCpuPreRender).start);
        // Unmarked slots and stages read as zeros.
        EXPECT_EQ(profiler.gpu_stage(kGpuForward).end, 0u) << frame;
        EXPECT_EQ(profiler.cpu_stage(kCpuUpdate).start, 0u) << frame;
    }
    profiler.gpu_stage(kProfilerGpuSlots);
    EXPECT_TRUE(log().has("Assertion failed: i < mSize"));
    profiler.shutdown();
}

}  // namespace
}  // namespace qel::test
