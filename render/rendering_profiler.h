#pragma once
// Per-frame timings: five CPU stages on the monotonic clock and seventeen GPU
// slots measured with timestamp queries, each GPU slot also a named, coloured
// debug region of the command buffer. Tables are sized once by init; a frame
// allocates nothing.
#include <cstdint>

#include "core/allocator.h"
#include "core/math/types.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"

namespace qel {

inline constexpr uint32_t kProfilerCpuStages = 5;
inline constexpr uint32_t kProfilerGpuSlots = 17;

enum ECpuStage : uint32_t { kCpuUpdate = 0, kCpuPreRender, kCpuRender, kCpuPostRender, kCpuDenoise };
enum EGpuSlot : uint32_t {
    kGpuPreRender = 0,
    kGpuPostRender,
    kGpuRender,
    kGpuUpdateGeometry,
    kGpuUpdateRtas,
    kGpuBatch,
    kGpuSky,
    kGpuVisibility,
    kGpuReferencePt,
    kGpuFptIndirect,
    kGpuDenoise,
    kGpuFptDirect,
    kGpuForward,
    kGpuGaussianSplatting,
    kGpuPostProcess,
    kGpuDebug,
    kGpuVoxelLightField,
};

struct StageTime {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t duration = 0;  // microseconds

    bool valid() const { return start != 0 && end != 0 && start != end && duration > 1; }
};

// One bar of the timeline, in screen coordinates.
struct TimelineBar {
    float x0, y0, x1, y1;
};

// Names ("Unkown" past the table), timeline labels and rows.
const char* cpu_stage_name(uint32_t index);
const char* cpu_stage_label(uint32_t index);
const char* gpu_slot_name(uint32_t slot);
const char* gpu_slot_label(uint32_t slot);
uint32_t gpu_slot_row(uint32_t slot);
// Low 32 bits of FNV-1a 64 over the slot's name, bytes as colour channels.
float4 gpu_slot_color(uint32_t slot);
// Bars of the valid stages over [min start, max end] spread across width x
// widthScale from (x, y); 30 pixels per row. Returns the bars written.
uint32_t timeline_bars(const StageTime* stages, const uint32_t* rows, uint32_t count, float x, float y, float width,
                       float widthScale, TimelineBar* out, uint32_t* outIndices);

class RenderingProfiler {
public:
    explicit RenderingProfiler(Allocator* allocator);
    ~RenderingProfiler() = default;
    RenderingProfiler(const RenderingProfiler&) = delete;
    RenderingProfiler& operator=(const RenderingProfiler&) = delete;

    // False, with the tables left empty (the profiler then times nothing),
    // when they or their queries could not be made.
    [[nodiscard]] bool init(VulkanDevice* device);
    void begin_frame();
    void begin_cpu_stage(uint32_t index);
    void end_cpu_stage(uint32_t index);
    void begin_gpu_stage(CommandBuffer* cmd, uint32_t slot);
    void end_gpu_stage(CommandBuffer* cmd, uint32_t slot);
    // After the submission holding the GPU stages was waited for.
    void resolve();
    // On by default. Off, GPU stages keep their debug regions but write no
    // timestamps and read as zero: where nobody reads the timings (the Python
    // modules have no way to), a software device spares a flush of its
    // rasteriser at every stage's end.
    void set_gpu_timing(bool enabled) { mGpuTiming = enabled; }
    bool gpu_timing() const { return mGpuTiming; }
    StageTime cpu_stage(uint32_t index) const;
    StageTime gpu_stage(uint32_t slot) const;
    void draw_window();
    void shutdown();
    Allocator* allocator() const { return mAllocator; }

private:
    Allocator* mAllocator;
    Vector<StageTime> mCpuStages;
    Vector<TimeQuery*> mQueries;
    Vector<StageTime> mGpuStages;
    Vector<float4> mColors;
    bool mGpuTiming = true;
};

}  // namespace qel
