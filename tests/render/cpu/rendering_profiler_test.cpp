// Profiler tables and the timeline geometry, without a device.
#include <gtest/gtest.h>

#include <cstring>

#include "core/hash.h"
#include "render/rendering_profiler.h"

namespace qel::test {
namespace {

TEST(RenderingProfilerTest, NamesLabelsAndUnknownSlots) {
    EXPECT_STREQ(gpu_slot_name(kGpuUpdateRtas), "UpdateRTAS");
    EXPECT_STREQ(gpu_slot_label(kGpuPostProcess), "PP");
    EXPECT_EQ(gpu_slot_row(kGpuPostProcess), 2u);
    // An index one past the last slot gets the fallback name exactly as the code spells it.
    EXPECT_STREQ(gpu_slot_name(kProfilerGpuSlots), "Unkown");
    EXPECT_STREQ(cpu_stage_label(kCpuPostRender), "PostRender");
    EXPECT_STREQ(cpu_stage_name(5), "Unkown");
}

TEST(RenderingProfilerTest, MarkerColoursFromTheNameHash) {
    for (uint32_t slot = 0; slot < kProfilerGpuSlots; ++slot) {
        const char* name = gpu_slot_name(slot);
        // The colour comes from the low 32 bits of the 64-bit FNV-1a hash of the name: red from
        // byte 0, green from byte 1, blue from byte 2, and alpha is always 1.
        const uint32_t h = static_cast<uint32_t>(fnv1a_64_bytes(name, std::strlen(name)));
        const float4 c = gpu_slot_color(slot);
        EXPECT_EQ(c.x, (h & 0xFF) / 255.0f) << name;
        EXPECT_EQ(c.y, ((h >> 8) & 0xFF) / 255.0f) << name;
        EXPECT_EQ(c.z, ((h >> 16) & 0xFF) / 255.0f) << name;
        EXPECT_EQ(c.w, 1.0f);
    }
}

TEST(RenderingProfilerTest, TimelineSkipsInvalidStages) {
    const StageTime stages[4] = {
        {1000, 3000, 2000},  // valid
        {0, 0, 0},           // never marked
        {2000, 2000, 0},     // start equals end
        {1500, 1501, 1},     // one microsecond or less
    };
    const uint32_t rows[4] = {0, 1, 1, 2};
    TimelineBar bars[4];
    uint32_t indices[4];
    // The origin is (10, 20), the width 100 and the scale 0.9, so the only valid stage spans 90
    // units; the other three are dropped as unmarked, empty or too short.
    ASSERT_EQ(timeline_bars(stages, rows, 4, 10.0f, 20.0f, 100.0f, 0.9f, bars, indices), 1u);
    EXPECT_EQ(indices[0], 0u);
    EXPECT_FLOAT_EQ(bars[0].x0, 10.0f);  // a single stage spans the whole scaled width
    EXPECT_FLOAT_EQ(bars[0].x1, 10.0f + 90.0f);
    EXPECT_FLOAT_EQ(bars[0].y1 - bars[0].y0, 30.0f);

    const StageTime two[2] = {{100, 200, 100}, {150, 300, 150}};
    const uint32_t tworows[2] = {0, 1};
    // The stages run from 100 to 300 µs, so 200 units of width give one unit per microsecond: the
    // second bar starts at 150 − 100 = 50, and its row 1 puts it 30 units down.
    ASSERT_EQ(timeline_bars(two, tworows, 2, 0.0f, 0.0f, 200.0f, 1.0f, bars, indices), 2u);
    EXPECT_FLOAT_EQ(bars[0].x1, 100.0f);
    EXPECT_FLOAT_EQ(bars[1].x0, 50.0f);
    EXPECT_FLOAT_EQ(bars[1].x1, 200.0f);
    EXPECT_FLOAT_EQ(bars[1].y0, 30.0f);
}

}  // namespace
}  // namespace qel::test
