// What a pick or a ray cast writes ("_RayCastResBufferRW"), 16 bytes.
#ifndef QEL_RAY_CAST_RESULT_H
#define QEL_RAY_CAST_RESULT_H
#include "shader_types.h"

QEL_SHARED_BEGIN

QEL_CONST_UINT(kRayCastMiss, 0xFFFFFFFFu)

struct RayCastResult {
    vec3 position;  // world-space hit position
    uint instance;  // mesh-instance entity hit, kRayCastMiss for none
};

QEL_SHARED_END
#endif
