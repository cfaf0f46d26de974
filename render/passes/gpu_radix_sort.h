#pragma once
// GpuRadixSort: sorts 32-bit keys with a 32-bit payload in place on the GPU.
// Least significant digit first, four passes of 8 bits; each pass counts the
// digits of every partition of 3840 keys (upsweep), turns the counts into
// places (scan) and scatters keys and payloads stably into the other buffer
// pair (downsweep). After four passes the result is back in the caller's
// buffers.
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "render/transient_pool.h"

namespace qel {

struct RadixSortArgs {
    TransientPool* pool = nullptr;
    uint32_t count = 0;
    CommandBuffer* commandBuffer = nullptr;
    GraphicsBuffer* keys = nullptr;     // count uint32, sorted ascending in place
    GraphicsBuffer* payload = nullptr;  // count uint32, moved with their keys
};

// Why keys cannot be sorted; None when they can.
enum class ERadixSortRefusal : uint8_t { None = 0, NoPrograms = 1, TooManyKeys = 2, NoScratch = 3 };
// The reason as a phrase for a message ("Cannot sort %u keys: %s.").
const char* radix_sort_refusal_text(ERadixSortRefusal refusal);

// The pooled buffers one sort works in, given back to the pool when it goes.
struct RadixSortScratch {
    ScopedTransient altKeys;
    ScopedTransient altPayload;
    ScopedTransient passHist;
    ScopedTransient globalHist;
};

class GpuRadixSort {
public:
    static constexpr uint32_t kInitProgram = 70;
    static constexpr uint32_t kUpsweepProgram = 71;
    static constexpr uint32_t kScanProgram = 72;
    static constexpr uint32_t kDownsweepProgram = 73;
    static constexpr uint32_t kPartitionSize = 3840;
    static constexpr uint32_t kMaxPartitions = 65535;  // groups of one dispatch

    explicit GpuRadixSort(Allocator* allocator) : allocator(allocator) {}
    GpuRadixSort(const GpuRadixSort&) = delete;
    GpuRadixSort& operator=(const GpuRadixSort&) = delete;

    bool init(VulkanDevice* device);
    void release();
    // Whether `count` keys can be sorted, taking the scratch for them from
    // the pool when they can. Records and logs nothing, so a caller can check
    // before it records work of its own.
    ERadixSortRefusal prepare(TransientPool& pool, uint32_t count, RadixSortScratch& scratch) const;
    // Records the sort into scratch that prepare gave for args.count keys.
    void record(const RadixSortArgs& args, const RadixSortScratch& scratch) const;
    // Both; false, with the refusal logged and nothing recorded, when prepare
    // refuses or an argument is missing.
    bool sort(const RadixSortArgs& args);

    // ceil(count / 3840), without the wrap-around of 32-bit arithmetic.
    static uint64_t partition_count(uint32_t count) { return (uint64_t(count) + kPartitionSize - 1) / kPartitionSize; }

    Allocator* allocator;
    VulkanDevice* device = nullptr;
    ComputeShader* programs[4] = {};  // 70 to 73
};

}  // namespace qel
