// Encodings of the visibility pass's integer targets, read by the path
// tracers, the denoiser's conversion and the tests.
//
// Visibility ("_VBufferTexture", R32_UInt): meshlet instance index << 6 |
// triangle within the meshlet (0..63). kVBufferEmpty where no geometry is.
//
// G-buffer 0 ("_GBuffer0Texture", RG32_UInt), what the direct stage and the
// denoiser read of the surface seen:
//   x: linear albedo R, G, B as unorm8 in bytes 0-2, metalness unorm8 in byte 3;
//   y: world-space shading normal, octahedral, two unorm12 in bits 0-11 and
//      12-23; roughness unorm8 in bits 24-31.
//   Both words kGBufferEmpty where no geometry is (cleared to it, never stale).
//
// G-buffer 1 ("_GBuffer1Texture", R32_UInt): kGBufferEmpty where no geometry
// is; elsewhere the surface's emitted radiance (the material's emission times
// its emission texture) as shared-exponent RGB9E5: 9-bit mantissas of R, G, B
// in bits 0-8, 9-17 and 18-26, the exponent + 15 in bits 27-31, value =
// mantissa * 2^(exponent - 9). Radiance is clamped below 60000, which keeps
// surfaces off the empty word. The direct stage adds it.
//
// Visibility and G-buffer 1 stay multisampled with multisampling
// ("_VBufferTextureMS", "_GBuffer1TextureMS", read per sample); G-buffer 0 is
// resolved to the first covered sample of each pixel, the empty pattern where
// none is.
//
// GLSL encoders and decoders: shaders/gbuffer.glsl.
#ifndef QEL_GBUFFER_H
#define QEL_GBUFFER_H
#include "shader_types.h"

QEL_SHARED_BEGIN

QEL_CONST_UINT(kVBufferEmpty, 0xFFFFFFFFu)
QEL_CONST_UINT(kVBufferTriangleBits, 6u)
QEL_CONST_UINT(kVBufferTriangleMask, 63u)
QEL_CONST_UINT(kGBufferEmpty, 0xFFFFFFFFu)
QEL_CONST_UINT(kGBufferNormalBits, 12u)
QEL_CONST_UINT(kGBufferNormalMax, 4095u)

QEL_SHARED_END
#endif
