// One per distinct (material, override) pair in use ("_MaterialBuffer"), 64 bytes.
#ifndef QEL_GPU_MATERIAL_H
#define QEL_GPU_MATERIAL_H
#include "shader_types.h"

QEL_SHARED_BEGIN

QEL_CONST_UINT(kGpuSlotNone, 0xFFFFFFFFu)

// Bits of GpuMaterial::flags.
QEL_CONST_UINT(kMaterialTransparentBit, 1u)
QEL_CONST_UINT(kMaterialClippingBit, 2u)
QEL_CONST_UINT(kMaterialDoubleSidedBit, 4u)
QEL_CONST_UINT(kMaterialNormalModeShift, 3u)
QEL_CONST_UINT(kMaterialNormalModeMask, 0x18u)
QEL_CONST_UINT(kMaterialAnisotropyBit, 32u)

struct GpuMaterial {
    uint flags;
    uint albedo;  // RGBA8, red in the low byte
    QEL_PACKED_VEC3(emission);
    // Bytes: roughness, metalness, cut-off, anisotropy * 0.5 + 0.5 (unorm8 each).
    uint surface;
    uint reserved0;
    uint albedoTexture;  // bindless 2D slots, kGpuSlotNone for none
    uint armTexture;
    uint normalTexture;
    uint emissionTexture;
    uint samplerSlot;  // bindless sampler slot ("sampler" is a GLSL word)
    vec2 uvScale;
    uint reserved1;
    uint reserved2;
};

QEL_SHARED_END
#endif
