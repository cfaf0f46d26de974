/*
 * Times each frame's CPU stages and GPU slots and draws them as ImGui timelines. init sizes four
 * tables and makes one timestamp query per GPU slot; each frame then runs begin_frame, the
 * begin/end pairs recorded while the renderer records, and resolve once the submission is waited
 * for. CPU times are clock nanoseconds divided by 1000, so start, end and duration all count
 * microseconds. timeline_bars turns valid stages into screen rectangles, and draw_window feeds it
 * from the tables. After shutdown or a failed init the tables are empty, so every stage call fails
 * its range check and does nothing.
 */
#include "render/rendering_profiler.h"

#include <imgui.h>

#include "core/bits.h"
#include "core/log.h"
#include "core/os.h"
#include "gpu/graphics_api.h"

namespace qel {
namespace {

// name is used for debug markers and colours, label is the short text drawn on a timeline bar, and
// row picks the timeline lane.
struct SlotInfo {
    const char* name;
    const char* label;
    uint32_t row;
};

constexpr SlotInfo kCpu[kProfilerCpuStages] = {
    {"Update", "Update", 0},           {"Pre Render", "Pre Render", 1}, {"Render", "Render", 2},
    {"Post Render", "PostRender", 3}, {"Denoise", "Denoise", 4},
};

// Order must match EGpuSlot, since slot numbers index this table directly.
constexpr SlotInfo kGpu[kProfilerGpuSlots] = {
    {"Pre Render", "PreR", 0},
    {"Post Render", "PstT", 0},
    {"Render", "Rdr", 0},
    {"UpdateGeometry", "UpGeo", 1},
    {"UpdateRTAS", "UpRTAS", 1},
    {"Batch", "Bch", 1},
    {"Sky", "Sky", 1},
    {"VGPass", "VG", 1},
    {"Reference PT", "PTRef", 1},
    {"FPT Indirect", "FPTInd", 1},
    {"Denoise", "Denoise", 1},
    {"FPT Direct", "FPTDir", 1},
    {"Forward", "Fwd", 1},
    {"Gaussian Splatting", "GS", 1},
    {"Post Process", "PP", 2},
    {"Debug", "Dbg", 1},
    {"Voxel Light Field Trace", "VLFTrace", 1},
};

constexpr const char* kUnknown = "Unkown";

// Reports an out-of-range index through the assert macro, then lets the caller skip the access.
bool in_range(uint32_t i, uint32_t size) {
    if (i < size) return true;
    QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
    return false;
}

// Draws in a child 100 pixels high; bars come 30 pixels per row, so rows 0 to 2 fill 90 of them.
void draw_timeline(const char* id, const StageTime* stages, const uint32_t* rows, const char* const* labels,
                   uint32_t count, float widthScale) {
    ImGui::BeginChild(id, ImVec2(0, 100), true);
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // Sized for the larger table, so both callers' counts (5 or 17) fit in the output arrays.
    TimelineBar bars[kProfilerGpuSlots];
    uint32_t indices[kProfilerGpuSlots];
    const uint32_t n = timeline_bars(stages, rows, count, origin.x, origin.y, width, widthScale, bars, indices);
    ImDrawList* list = ImGui::GetWindowDrawList();
    for (uint32_t b = 0; b < n; ++b) {
        const uint32_t i = indices[b];
        // The colour is keyed by the stage index, so a stage keeps its colour between frames;
        // or-ing in the top byte makes it opaque.
        list->AddRectFilled(ImVec2(bars[b].x0, bars[b].y0), ImVec2(bars[b].x1, bars[b].y1),
                            hash_u32(i + 666) | 0xFF000000u, 0.0f);
        char text[64];
        // Durations are microseconds, so multiplying by 0.001 prints milliseconds; snprintf cuts
        // text at 63 characters.
        std::snprintf(text, sizeof(text), "%s: %.2f ms", labels[i], static_cast<double>(stages[i].duration) * 0.001);
        list->AddText(ImVec2(bars[b].x0 + 3, bars[b].y0 + 2), 0xFFFFFFFFu, text);
    }
    ImGui::EndChild();
}

}  // namespace

const char* cpu_stage_name(uint32_t i) { return i < kProfilerCpuStages ? kCpu[i].name : kUnknown; }
const char* cpu_stage_label(uint32_t i) { return i < kProfilerCpuStages ? kCpu[i].label : kUnknown; }
const char* gpu_slot_name(uint32_t s) { return s < kProfilerGpuSlots ? kGpu[s].name : kUnknown; }
const char* gpu_slot_label(uint32_t s) { return s < kProfilerGpuSlots ? kGpu[s].label : kUnknown; }
uint32_t gpu_slot_row(uint32_t s) { return s < kProfilerGpuSlots ? kGpu[s].row : 0; }

float4 gpu_slot_color(uint32_t slot) {
    uint32_t h = 0x84222325u;  // FNV-1a 64 kept to its low 32 bits
    // The product wraps modulo 2^32 on the 32-bit hash; past the table the name is kUnknown, so
    // all such slots share one colour.
    for (const char* c = gpu_slot_name(slot); *c; ++c) h = (h ^ static_cast<uint8_t>(*c)) * 435u;
    return float4((h & 0xFF) / 255.0f, ((h >> 8) & 0xFF) / 255.0f, ((h >> 16) & 0xFF) / 255.0f, 1.0f);
}

uint32_t timeline_bars(const StageTime* stages, const uint32_t* rows, uint32_t count, float x, float y, float width,
                       float widthScale, TimelineBar* out, uint32_t* outIndices) {
    // With no valid stage t0 stays UINT64_MAX and t1 stays 0, so the check below returns no bars.
    uint64_t t0 = UINT64_MAX, t1 = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!stages[i].valid()) continue;
        if (stages[i].start < t0) t0 = stages[i].start;
        if (stages[i].end > t1) t1 = stages[i].end;
    }
    if (t1 <= t0) return 0;
    const double span = static_cast<double>(t1 - t0);
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!stages[i].valid()) continue;
        TimelineBar& bar = out[n];
        // Example: stages 100..300 and 200..500 give t0 100, span 400; with width 800 and scale
        // 0.9 the second bar runs from x+180 to x+720.
        bar.x0 = x + static_cast<float>(widthScale * width * static_cast<double>(stages[i].start - t0) / span);
        bar.x1 = x + static_cast<float>(widthScale * width * static_cast<double>(stages[i].end - t0) / span);
        bar.y0 = y + 30.0f * static_cast<float>(rows[i]);
        bar.y1 = bar.y0 + 30.0f;
        // Records which stage each bar came from, because invalid stages leave gaps between stage
        // index and bar index.
        outIndices[n++] = i;
    }
    return n;
}

RenderingProfiler::RenderingProfiler(Allocator* allocator)
    : mAllocator(allocator), mCpuStages(allocator), mQueries(allocator), mGpuStages(allocator), mColors(allocator) {}

bool RenderingProfiler::init(VulkanDevice* device) {
    if (!mCpuStages.resize(kProfilerCpuStages) || !mQueries.resize(kProfilerGpuSlots) ||
        !mGpuStages.resize(kProfilerGpuSlots) || !mColors.resize(kProfilerGpuSlots)) {
        shutdown();
        return false;
    }
    // The loop keeps creating queries after a failure so that every slot still gets its StageTime
    // reset and colour.
    bool made = true;
    for (uint32_t i = 0; i < kProfilerGpuSlots; ++i) {
        mQueries[i] = backend::create_time_query(device);
        made = made && mQueries[i];
        mGpuStages[i] = StageTime();
        mColors[i] = gpu_slot_color(i);
    }
    // Half the tables would leave slots that time nothing, or read no query.
    if (!made) shutdown();
    return made;
}

// Stages not begun this frame stay zero and therefore invalid, so no bar from an earlier frame
// lingers.
void RenderingProfiler::begin_frame() {
    for (StageTime& s : mCpuStages) s = StageTime();
    for (StageTime& s : mGpuStages) s = StageTime();
}

void RenderingProfiler::begin_cpu_stage(uint32_t i) {
    if (in_range(i, mCpuStages.size())) mCpuStages[i].start = static_cast<uint64_t>(clock_now_ns()) / 1000;
}

void RenderingProfiler::end_cpu_stage(uint32_t i) {
    if (in_range(i, mCpuStages.size())) mCpuStages[i].end = static_cast<uint64_t>(clock_now_ns()) / 1000;
}

void RenderingProfiler::begin_gpu_stage(CommandBuffer* cmd, uint32_t slot) {
    if (!in_range(slot, mQueries.size())) return;
    // The marker opens even when timing is off, keeping the debug regions; the end call closes the
    // query before the marker, nesting them.
    backend::cmdb_begin_marker(cmd, gpu_slot_name(slot), &mColors[slot]);
    if (mGpuTiming) backend::cmdb_begin_time_query(cmd, mQueries[slot]);
}

void RenderingProfiler::end_gpu_stage(CommandBuffer* cmd, uint32_t slot) {
    if (!in_range(slot, mQueries.size())) return;
    if (mGpuTiming) backend::cmdb_end_time_query(cmd, mQueries[slot]);
    backend::cmdb_end_marker(cmd);
}

void RenderingProfiler::resolve() {
    // A stage never begun or ended keeps both stamps at zero, giving duration 0, which valid()
    // rejects.
    for (StageTime& s : mCpuStages) s.duration = s.end - s.start;
    for (uint32_t i = 0; i < mQueries.size(); ++i) {
        StageTime& s = mGpuStages[i];
        // With timing off the slot reads as all zeros, so the timeline draws nothing for the GPU.
        if (mGpuTiming) backend::read_time_query(mQueries[i], &s.start, &s.end, &s.duration);
        else s = StageTime();
    }
}

StageTime RenderingProfiler::cpu_stage(uint32_t i) const {
    return in_range(i, mCpuStages.size()) ? mCpuStages[i] : StageTime();
}

StageTime RenderingProfiler::gpu_stage(uint32_t s) const {
    return in_range(s, mGpuStages.size()) ? mGpuStages[s] : StageTime();
}

void RenderingProfiler::draw_window() {
    // Only a successful init leaves this table at full size.
    if (mGpuStages.size() != kProfilerGpuSlots) return;  // not initialised
    ImGui::SetNextWindowSize(ImVec2(960, 290), ImGuiCond_Once);
    ImGui::Begin("Rendering Profiler", nullptr, 0);
    if (ImGui::CollapsingHeader("GPU", ImGuiTreeNodeFlags_DefaultOpen)) {
        uint32_t rows[kProfilerGpuSlots];
        const char* labels[kProfilerGpuSlots];
        for (uint32_t i = 0; i < kProfilerGpuSlots; ++i) {
            rows[i] = gpu_slot_row(i);
            labels[i] = gpu_slot_label(i);
        }
        draw_timeline("GPU", mGpuStages.data(), rows, labels, kProfilerGpuSlots, 0.9f);
    }
    if (ImGui::CollapsingHeader("CPU", ImGuiTreeNodeFlags_DefaultOpen)) {
        uint32_t rows[kProfilerCpuStages];
        const char* labels[kProfilerCpuStages];
        for (uint32_t i = 0; i < kProfilerCpuStages; ++i) {
            rows[i] = kCpu[i].row;
            labels[i] = cpu_stage_label(i);
        }
        draw_timeline("CPU", mCpuStages.data(), rows, labels, kProfilerCpuStages, 1.0f);
    }
    ImGui::End();
}

void RenderingProfiler::shutdown() {
    for (TimeQuery* q : mQueries) backend::destroy_time_query(q);
    mQueries.clear();
    mCpuStages.clear();
    mGpuStages.clear();
    mColors.clear();
}

}  // namespace qel
