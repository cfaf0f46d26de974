// One per light entity ("_LightBuffer"), 64 bytes.
#ifndef QEL_GPU_LIGHT_H
#define QEL_GPU_LIGHT_H
#include "shader_types.h"

QEL_SHARED_BEGIN

QEL_CONST_UINT(kGpuLightTypeMask, 7u)
QEL_CONST_UINT(kGpuLightShadowBit, 8u)

struct GpuLight {
    uint flags;  // bits 0-2 light type, bit 3 casts shadows
    QEL_PACKED_VEC3(radiance);
    QEL_PACKED_VEC3(direction);  // towards the light for directional lights
    QEL_PACKED_VEC3(position);
    float range;
    float innerAngle;  // radians, cone half-angles
    float outerAngle;
    uint reserved[3];
};

QEL_SHARED_END
#endif
