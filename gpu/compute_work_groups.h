#pragma once
// The compute work groups that a shader library's programs declare, against
// what a device runs. Vulkan guarantees only 128 invocations per group and
// 128 x 128 x 64 as its extent; some programs ask for more (1024 in one
// row), so the renderer checks at start-up rather than fail at dispatch.
#include <cstddef>
#include <cstdint>

#include "gpu/gpu_types.h"

namespace qel {

class ShaderLibrary;

struct WorkGroupNeed {
    uint32_t invocations = 0;  // the most invocations of one group
    uint32_t invocationsProgram = 0;
    uint32_t size[3] = {};  // the widest group along x, y and z
    uint32_t sizeProgram[3] = {};
};

// Read from every compute program of the library.
WorkGroupNeed compute_work_group_need(const ShaderLibrary& library);

// True when the device's limits hold the need; otherwise false, with a
// refusal naming the limit, the device's value and the program that needs
// more written into `message`.
bool work_groups_fit(const WorkGroupNeed& need, const DeviceLimits& limits, const ShaderLibrary& library,
                     char* message, size_t size);

}  // namespace qel
