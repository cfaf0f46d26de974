// The profiler around recorded work on the device.
#include <gtest/gtest.h>

#include <imgui.h>

#include "render/rendering_profiler.h"
#include "render_program_test.h"

namespace qel::test {
namespace {

class RenderingProfilerGpuTest : public RenderProgramTest {};

TEST_F(RenderingProfilerGpuTest, MeasuresMarkedStagesOnly) {
    RenderingProfiler profiler(memory_globals::system_allocator());
    ASSERT_TRUE(profiler.init(device()));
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

    // The timeline draws a bar and a label per valid stage: more geometry than
    // a frame without measurements.
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 720);
    io.IniFilename = nullptr;  // no settings file in the working directory
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    auto drawn_vertices = [&profiler]() {
        ImGui::NewFrame();
        profiler.draw_window();
        ImGui::Render();
        return ImGui::GetDrawData()->TotalVtxCount;
    };
    const int measured = drawn_vertices();
    profiler.begin_frame();
    const int empty = drawn_vertices();
    EXPECT_GT(empty, 0);  // the window and its headers
    EXPECT_GT(measured, empty);
    ImGui::DestroyContext();
    profiler.shutdown();
}

// Without GPU timing the stages write no timestamps and read as zero; turned
// back on, the next frame is measured again.
TEST_F(RenderingProfilerGpuTest, GpuTimingCanBeLeftOut) {
    RenderingProfiler profiler(memory_globals::system_allocator());
    ASSERT_TRUE(profiler.init(device()));
    GraphicsBuffer* a = buffer(1 << 20);
    GraphicsBuffer* b = buffer(1 << 20);
    for (bool timing : {true, false, true}) {
        profiler.set_gpu_timing(timing);
        profiler.begin_frame();
        profiler.begin_gpu_stage(mCmd, kGpuForward);
        backend::cmdb_copy_buffer(mCmd, a, 0, b, 0, 1 << 20);
        profiler.end_gpu_stage(mCmd, kGpuForward);
        run();
        profiler.resolve();
        EXPECT_EQ(profiler.gpu_stage(kGpuForward).end > 0, timing) << timing;
        EXPECT_EQ(profiler.gpu_stage(kGpuForward).valid(), timing) << timing;
    }
    profiler.shutdown();
}

}  // namespace
}  // namespace qel::test
