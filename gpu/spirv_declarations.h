#pragma once
// What a SPIR-V module declares of itself, read from its words without a
// compiler: the capabilities it asks of the device, the execution model of
// its first entry point and, for a compute program, its work-group size.
// The start-up checks compare these with what the device offers.
#include <cstddef>
#include <cstdint>

namespace qel {

struct SpirvDeclarations {
    static constexpr uint32_t kMaxCapabilities = 32;
    bool valid = false;  // a module with the SPIR-V magic and whole instructions
    uint32_t executionModel = 0xFFFFFFFFu;  // SPIR-V's ExecutionModel (5 GLCompute); all ones without an entry point
    uint32_t workGroupSize[3] = {0, 0, 0};  // LocalSize or LocalSizeId; zero when not declared
    uint32_t capabilities[kMaxCapabilities] = {};
    uint32_t capabilityCount = 0;  // past kMaxCapabilities the rest are not kept
};

inline constexpr uint32_t kSpirvGLCompute = 5;

SpirvDeclarations read_spirv_declarations(const uint8_t* code, size_t bytes);

}  // namespace qel
