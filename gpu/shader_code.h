#pragma once
// One compiled GPU program as the shader library holds it; pipelines are made
// from it.
#include <cstdint>

#include "core/string.h"
#include "core/vector.h"

namespace qel {

struct ShaderCode {
    explicit ShaderCode(Allocator* allocator) : entryPoint(allocator), code(allocator), name(allocator) {}

    uint32_t value = 0;      // stored with the program, not interpreted by the device layer
    String entryPoint;       // the pipeline's stage name; empty when the program has none
    Vector<uint8_t> code;    // the SPIR-V module
    String name;             // debug name given to the pipeline
};

}  // namespace qel
