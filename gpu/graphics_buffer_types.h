#pragma once
// Memory kinds and usage bits of GPU buffers and constant buffers.
#include <cstdint>

#include "gpu/gpu_types.h"

namespace qel {

enum class EGraphicsBufferType : uint32_t {
    GPU = 0,
    Upload = 1,
    Readback = 2,
    AccelerationStructure = 3,
};

enum class EGraphicsBufferFlags : uint32_t {
    None = 0,
    Vertex = 0x1,
    Index = 0x2,
    Indirect = 0x4,
    ASInput = 0x8,
    ShaderBindingTable = 0x10,
    External = 0x20,  // memory exportable to CUDA
    VideoEncode = 0x40,
};
QEL_GPU_FLAG_OPERATORS(EGraphicsBufferFlags)

enum class EConstantBufferType : uint32_t {
    DeviceLocal = 0,
    HostVisible = 1,
    Staged = 3,
};

}  // namespace qel
