#pragma once
// BatchPass: sorts the scene's meshlet instances into four draw batches on the
// GPU (programs 26-29): batch bit 0 double-sided (drawn without culling), bit 1
// clipped against its cut-off. It writes the four indirect draws (16 bytes
// each: vertex count 192, instance count, first vertex 0, first instance) and
// the batch indirection (the instance order the draws read, then the four
// batch bases), both provided by the caller.
#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"

namespace qel {

class GlobalResources;
class RenderingScene;
class TransientPool;

struct BatchPassArgs {
    RenderingScene* scene = nullptr;
    GlobalResources* globals = nullptr;
    TransientPool* pool = nullptr;
    CommandBuffer* cmd = nullptr;
    GraphicsBuffer* batchArguments = nullptr;    // >= 64 bytes, Indirect flag
    GraphicsBuffer* batchIndirection = nullptr;  // 4 n + 16 bytes
};

class BatchPass {
public:
    static constexpr uint32_t kFirstProgram = 26;
    static constexpr uint32_t kProgramCount = 4;
    static constexpr uint32_t kGroupSize = 32;

    explicit BatchPass(Allocator* allocator) : mAllocator(allocator) {}
    BatchPass(const BatchPass&) = delete;
    BatchPass& operator=(const BatchPass&) = delete;

    bool init(VulkanDevice* device);
    void reload();
    void release();
    bool execute(const BatchPassArgs& args);

    // Dispatch size of the classifying programs: one group per 32 instances.
    static uint32_t group_count(uint32_t instances) { return (instances + 31u) >> 5; }
    static uint32_t classification_bytes(uint32_t instances) { return 16u * group_count(instances) + 16u; }
    static uint32_t indirection_bytes(uint32_t instances) { return 4u * instances + 16u; }

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    ComputeShader* mPrograms[kProgramCount] = {};
};

}  // namespace qel
