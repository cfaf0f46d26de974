// One per environment-map entity ("_EnvMapDataBuffer"), 100 bytes, packed in
// words: halves and bytes share them, the first named in the low bits.
#ifndef QEL_GPU_ENV_MAP_H
#define QEL_GPU_ENV_MAP_H
#include "shader_types.h"

QEL_SHARED_BEGIN

QEL_CONST_UINT(kEnvMapCdfStride, 34960u)  // bytes per map in "_EnvMapCDFBuffer"

struct GpuEnvMap {
    uint multiplierRotation;  // half multiplier, half rotation (radians)
    uint tintParallax;        // unorm8 tint r, g, b; parallax mode byte
    uint radianceTexture;     // bindless 2D slots, kGpuSlotNone without IBL
    uint prefilteredTexture;
    uint cdfSlot;  // distribution table at cdfSlot * kEnvMapCdfStride
    uint samplerSlot;
    uint boxExtentXY;          // halves
    uint boxExtentZCaptureX;   // halves
    uint boxCaptureYZ;         // halves
    uint boxWorldXY;           // halves
    uint boxWorldZCdfMip;      // half world z, byte cdf mip level, reserved byte
    uint sh[14];               // 27 halves (9 coefficients x rgb), then a reserved half
};

QEL_SHARED_END
#endif
