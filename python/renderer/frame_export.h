#pragma once
// A frame in CUDA memory handed to Python as a PyTorch tensor of its own.
#include <cstdint>

#include <nanobind/nanobind.h>

#include "core/math/types.h"

namespace qel {

struct CudaDevice;

// The (height, width, 3) uint8 frame at `pointer` as a new tensor holding a
// copy. Memory the CUDA driver reports as host memory (our host driver) is
// exported as a CPU array, device memory as a CUDA array on `ordinal`; the
// array is a view owned by a capsule that frees nothing, and the tensor its
// clone, so later frames leave it unchanged.
nanobind::object export_frame(uint64_t pointer, uint2 size, CudaDevice* device, uint32_t ordinal);

}  // namespace qel
