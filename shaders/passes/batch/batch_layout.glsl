// The classification buffer of the batch pass, in words:
//   [0, 4)            instances per batch
//   4 + 4 g + k       group g of 32 instances: the batch of instance 32 g + 8 k + j
//                     in bits 4 j .. 4 j + 3 (0xF past the last instance)
// Batch of an instance: bit 0 double-sided (drawn without culling), bit 1
// clipped against its cut-off (drawn with the discarding programs).
// The batch indirection: instance indices of batch b from its base on; its last
// four words hold the four bases.
#ifndef QEL_BATCH_LAYOUT_GLSL
#define QEL_BATCH_LAYOUT_GLSL
#include "shared/gpu_instance.h"

const uint kBatchCount = 4u;
const uint kBatchGroupSize = 32u;
const uint kBatchNone = 0xFu;
const uint kMeshletVertices = 192u;  // 64 triangles drawn per instance

uint batch_of(uint flags) {
    return ((flags & kGpuInstanceDoubleSided) != 0u ? 1u : 0u) | ((flags & kGpuInstanceClipped) != 0u ? 2u : 0u);
}

uint group_word(uint group, uint k) { return kBatchCount + kBatchCount * group + k; }

#endif
