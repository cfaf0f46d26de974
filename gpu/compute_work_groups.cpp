/*
 * Reads the SPIR-V declarations of each compute program in a shader library and keeps the largest
 * invocation count of one work group and the widest extent along each axis, with the index of the
 * program that asks for each. work_groups_fit then compares that need with the device limits and
 * writes one message naming the first limit exceeded; the library is passed again only to turn
 * program indices into names.
 */
#include "gpu/compute_work_groups.h"

#include <cstdio>

#include "gpu/shader_library.h"
#include "gpu/spirv_declarations.h"

namespace qel {

namespace {

// Null for an index out of range, a zero id or an id with no entry in the map.
const ShaderCode* program(const ShaderLibrary& library, uint32_t index) {
    if (index >= library.mShaderIds.size() || library.mShaderIds[index] == 0) return nullptr;
    auto it = library.mShaders.find(library.mShaderIds[index]);
    return it == library.mShaders.end() ? nullptr : &it->value;
}

const char* program_name(const ShaderLibrary& library, uint32_t index) {
    const ShaderCode* code = program(library, index);
    return code ? code->name.c_str() : "";
}

}  // namespace

WorkGroupNeed compute_work_group_need(const ShaderLibrary& library) {
    WorkGroupNeed need;
    for (uint32_t i = 0; i < library.mShaderIds.size(); ++i) {
        const ShaderCode* code = program(library, i);
        if (!code) continue;
        const SpirvDeclarations d = read_spirv_declarations(code->code.data(), code->code.size());
        if (!d.valid || d.executionModel != kSpirvGLCompute) continue;
        // Multiplied in 64 bits and clamped: 65536 x 65536 x 1 would wrap to 0 in 32 bits but is
        // stored as 0xFFFFFFFF.
        const uint64_t invocations = uint64_t(d.workGroupSize[0]) * d.workGroupSize[1] * d.workGroupSize[2];
        if (invocations > need.invocations) {
            need.invocations = invocations > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(invocations);
            need.invocationsProgram = i;
        }
        // Axes are kept apart, so groups of 1024 x 1 x 1 and 1 x 512 x 1 give a need of 1024 x 512
        // x 1, though neither program declares it.
        for (uint32_t axis = 0; axis < 3; ++axis) {
            if (d.workGroupSize[axis] <= need.size[axis]) continue;
            need.size[axis] = d.workGroupSize[axis];
            need.sizeProgram[axis] = i;
        }
    }
    return need;
}

bool work_groups_fit(const WorkGroupNeed& need, const DeviceLimits& limits, const ShaderLibrary& library,
                     char* message, size_t size) {
    if (need.invocations > limits.maxComputeWorkGroupInvocations) {
        std::snprintf(message, size,
                      "The device runs at most %u invocations in one compute work group "
                      "(maxComputeWorkGroupInvocations); program %u (%s) needs %u.",
                      limits.maxComputeWorkGroupInvocations, need.invocationsProgram,
                      program_name(library, need.invocationsProgram), need.invocations);
        return false;
    }
    static const char kAxes[3] = {'x', 'y', 'z'};
    for (uint32_t axis = 0; axis < 3; ++axis) {
        if (need.size[axis] <= limits.maxComputeWorkGroupSize[axis]) continue;
        std::snprintf(message, size,
                      "The device's compute work groups span at most %u along %c "
                      "(maxComputeWorkGroupSize[%u]); program %u (%s) needs %u.",
                      limits.maxComputeWorkGroupSize[axis], kAxes[axis], axis, need.sizeProgram[axis],
                      program_name(library, need.sizeProgram[axis]), need.size[axis]);
        return false;
    }
    return true;
}

}  // namespace qel
