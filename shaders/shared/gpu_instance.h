// One per meshlet of every mesh instance ("_InstanceBuffer"), 20 bytes.
#ifndef QEL_GPU_INSTANCE_H
#define QEL_GPU_INSTANCE_H
#include "shader_types.h"

QEL_SHARED_BEGIN

QEL_CONST_UINT(kGpuInstanceDoubleSided, 1u)
QEL_CONST_UINT(kGpuInstanceClipped, 2u)
QEL_CONST_UINT(kGpuInstanceTransparent, 4u)

struct GpuInstance {
    uint entityIndex;    // its GpuEntity
    uint meshletIndex;   // global meshlet, words 192m .. 192m + 191 of "_MeshletBuffer"
    uint materialIndex;  // its GpuMaterial
    uint flags;          // kGpuInstance* bits, from the material
    uint reserved;
};

QEL_SHARED_END
#endif
