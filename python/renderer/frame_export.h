#pragma once
// A frame in CUDA memory handed to Python as a PyTorch tensor of its own.
#include <cstdint>

#include <nanobind/nanobind.h>

#include "core/math/types.h"

namespace qel {

struct CudaDevice;

// The (height, width, 3) uint8 frame at `pointer` as a new tensor holding a
// copy, so later frames leave it unchanged. Memory the CUDA driver reports as
// host memory (our host driver) is copied here into memory the tensor owns and
// exported as a CPU array; device memory is exported as a CUDA array on
// `ordinal` through a view (owned by a capsule that frees nothing) and cloned.
nanobind::object export_frame(uint64_t pointer, uint2 size, CudaDevice* device, uint32_t ordinal);

}  // namespace qel
