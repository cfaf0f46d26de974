/*
 * Checks at compile time that every shared GPU record has the size and field offsets that the code
 * writing it assumes. A record that changes in the shared headers then fails to build here instead
 * of being read at shifted offsets. It also supplies the packing helpers the accessors use: 16-bit
 * values two to a word, and floats as unorm bytes. The voxel checks pin the word and shift helpers
 * to concrete byte positions.
 */
#pragma once
// The records the GPU scene shares with its programs, declared once under
// shaders/shared/ and checked here field by field against their byte layouts.
#include <cstddef>

#include "shaders/shared/gpu_camera.h"
#include "shaders/shared/gpu_deformation.h"
#include "shaders/shared/gpu_entity.h"
#include "shaders/shared/gpu_env_map.h"
#include "shaders/shared/gpu_geometry.h"
#include "shaders/shared/gpu_instance.h"
#include "shaders/shared/gpu_light.h"
#include "shaders/shared/gpu_light_field.h"
#include "shaders/shared/gpu_material.h"
#include "shaders/shared/gpu_splat_view.h"
#include "shaders/shared/gpu_voxel_octree.h"
#include "shaders/shared/ray_cast_result.h"

namespace qel {

// Fails the build, with a message naming the record and field, when offsetof differs from the
// given byte offset.
#define QEL_CHECK_FIELD(record, field, offset) \
    static_assert(offsetof(record, field) == (offset), #record "::" #field " moved")

// The size checks catch growth or padding after the last checked field, which the offset checks
// alone would miss.
static_assert(sizeof(GpuVertex) == 48);
QEL_CHECK_FIELD(GpuVertex, normal, 12);
QEL_CHECK_FIELD(GpuVertex, uv, 24);
QEL_CHECK_FIELD(GpuVertex, tangent, 32);
QEL_CHECK_FIELD(GpuVertex, color, 44);

static_assert(sizeof(GpuInstance) == 20);
QEL_CHECK_FIELD(GpuInstance, meshletIndex, 4);
QEL_CHECK_FIELD(GpuInstance, materialIndex, 8);
QEL_CHECK_FIELD(GpuInstance, flags, 12);
QEL_CHECK_FIELD(GpuInstance, reserved, 16);

static_assert(sizeof(RayCastResult) == 16);
QEL_CHECK_FIELD(RayCastResult, instance, 12);

static_assert(sizeof(GpuEntity) == 176);
QEL_CHECK_FIELD(GpuEntity, worldInverse, 64);
QEL_CHECK_FIELD(GpuEntity, scale, 128);
QEL_CHECK_FIELD(GpuEntity, dynamic, 140);
QEL_CHECK_FIELD(GpuEntity, mesh, 144);
QEL_CHECK_FIELD(GpuEntity, activeTriangles, 152);
QEL_CHECK_FIELD(GpuEntity, reserved, 156);
QEL_CHECK_FIELD(GpuEntity, meshletCount, 160);
QEL_CHECK_FIELD(GpuEntity, firstInstance, 164);
QEL_CHECK_FIELD(GpuEntity, vertexBlockCount, 168);
QEL_CHECK_FIELD(GpuEntity, firstVertexBlock, 172);

static_assert(sizeof(GpuMaterial) == 64);
QEL_CHECK_FIELD(GpuMaterial, albedo, 4);
QEL_CHECK_FIELD(GpuMaterial, emission, 8);
QEL_CHECK_FIELD(GpuMaterial, surface, 20);
QEL_CHECK_FIELD(GpuMaterial, reserved0, 24);
QEL_CHECK_FIELD(GpuMaterial, albedoTexture, 28);
QEL_CHECK_FIELD(GpuMaterial, armTexture, 32);
QEL_CHECK_FIELD(GpuMaterial, normalTexture, 36);
QEL_CHECK_FIELD(GpuMaterial, emissionTexture, 40);
QEL_CHECK_FIELD(GpuMaterial, samplerSlot, 44);
QEL_CHECK_FIELD(GpuMaterial, uvScale, 48);
QEL_CHECK_FIELD(GpuMaterial, reserved1, 56);

static_assert(sizeof(GpuLight) == 64);
QEL_CHECK_FIELD(GpuLight, radiance, 4);
QEL_CHECK_FIELD(GpuLight, direction, 16);
QEL_CHECK_FIELD(GpuLight, position, 28);
QEL_CHECK_FIELD(GpuLight, range, 40);
QEL_CHECK_FIELD(GpuLight, innerAngle, 44);
QEL_CHECK_FIELD(GpuLight, outerAngle, 48);
QEL_CHECK_FIELD(GpuLight, reserved, 52);

// 44 bytes of packed fields, then the 54-byte harmonic block ending at byte 98, rounded up to 100.
static_assert(sizeof(GpuEnvMap) == 100);
QEL_CHECK_FIELD(GpuEnvMap, tintParallax, 4);
QEL_CHECK_FIELD(GpuEnvMap, radianceTexture, 8);
QEL_CHECK_FIELD(GpuEnvMap, prefilteredTexture, 12);
QEL_CHECK_FIELD(GpuEnvMap, cdfSlot, 16);
QEL_CHECK_FIELD(GpuEnvMap, samplerSlot, 20);
QEL_CHECK_FIELD(GpuEnvMap, boxExtentXY, 24);
QEL_CHECK_FIELD(GpuEnvMap, boxExtentZCaptureX, 28);
QEL_CHECK_FIELD(GpuEnvMap, boxCaptureYZ, 32);
QEL_CHECK_FIELD(GpuEnvMap, boxWorldXY, 36);
QEL_CHECK_FIELD(GpuEnvMap, boxWorldZCdfMip, 40);
QEL_CHECK_FIELD(GpuEnvMap, sh, 44);

// Four 64-byte matrices fill bytes 0 to 255. Several later words each pack two halves or 16-bit
// values, such as the rotation quaternion split across rotationXY and rotationZW.
static_assert(sizeof(GpuCamera) == 384);
QEL_CHECK_FIELD(GpuCamera, projection, 64);
QEL_CHECK_FIELD(GpuCamera, viewProjection, 128);
QEL_CHECK_FIELD(GpuCamera, inverseViewProjection, 192);
QEL_CHECK_FIELD(GpuCamera, invWidth, 256);
QEL_CHECK_FIELD(GpuCamera, invHeight, 260);
QEL_CHECK_FIELD(GpuCamera, nearFar, 264);
QEL_CHECK_FIELD(GpuCamera, widthHeight, 268);
QEL_CHECK_FIELD(GpuCamera, position, 272);
QEL_CHECK_FIELD(GpuCamera, rotationXY, 284);
QEL_CHECK_FIELD(GpuCamera, rotationZW, 288);
QEL_CHECK_FIELD(GpuCamera, sppFrameIndex, 292);
QEL_CHECK_FIELD(GpuCamera, fovYPixelSpread, 296);
QEL_CHECK_FIELD(GpuCamera, flags, 300);
QEL_CHECK_FIELD(GpuCamera, depthParams, 304);
QEL_CHECK_FIELD(GpuCamera, modes, 320);
QEL_CHECK_FIELD(GpuCamera, lutSlot, 324);
QEL_CHECK_FIELD(GpuCamera, samplerSlot, 328);
QEL_CHECK_FIELD(GpuCamera, lateralRB, 332);
QEL_CHECK_FIELD(GpuCamera, sensorHeightVignette, 336);
QEL_CHECK_FIELD(GpuCamera, vignetteTintRG, 340);
QEL_CHECK_FIELD(GpuCamera, vignetteTintBK1, 344);
QEL_CHECK_FIELD(GpuCamera, distortionLutSlot, 348);
QEL_CHECK_FIELD(GpuCamera, vignetteK2BaseIso, 352);
QEL_CHECK_FIELD(GpuCamera, minMaxIso, 356);
QEL_CHECK_FIELD(GpuCamera, isoNoise, 360);
QEL_CHECK_FIELD(GpuCamera, apertureShutter, 364);
QEL_CHECK_FIELD(GpuCamera, exposureSensorRows, 368);
QEL_CHECK_FIELD(GpuCamera, reserved, 372);

static_assert(sizeof(GpuSplat) == 144);
QEL_CHECK_FIELD(GpuSplat, rotation, 12);
QEL_CHECK_FIELD(GpuSplat, scale, 28);
QEL_CHECK_FIELD(GpuSplat, sh, 40);
QEL_CHECK_FIELD(GpuSplat, opacity, 136);
QEL_CHECK_FIELD(GpuSplat, chunk, 140);

static_assert(sizeof(GpuSplatChunk) == 84);
QEL_CHECK_FIELD(GpuSplatChunk, rotation, 36);
QEL_CHECK_FIELD(GpuSplatChunk, scale, 72);

static_assert(sizeof(GpuVoxelLightFieldProperties) == 176);
QEL_CHECK_FIELD(GpuVoxelLightFieldProperties, fieldToWorld, 64);
QEL_CHECK_FIELD(GpuVoxelLightFieldProperties, rootNode, 128);
QEL_CHECK_FIELD(GpuVoxelLightFieldProperties, maxDepth, 132);
QEL_CHECK_FIELD(GpuVoxelLightFieldProperties, valueScale, 136);
QEL_CHECK_FIELD(GpuVoxelLightFieldProperties, valueOffset, 140);
QEL_CHECK_FIELD(GpuVoxelLightFieldProperties, rootSize, 144);
QEL_CHECK_FIELD(GpuVoxelLightFieldProperties, gridParameter, 148);
QEL_CHECK_FIELD(GpuVoxelLightFieldProperties, reserved0, 152);
QEL_CHECK_FIELD(GpuVoxelLightFieldProperties, reserved1, 156);
QEL_CHECK_FIELD(GpuVoxelLightFieldProperties, tint, 160);
QEL_CHECK_FIELD(GpuVoxelLightFieldProperties, reserved2, 172);

static_assert(sizeof(GpuSplatView) == 32);
QEL_CHECK_FIELD(GpuSplatView, depth, 8);
QEL_CHECK_FIELD(GpuSplatView, conicXX, 12);
QEL_CHECK_FIELD(GpuSplatView, conicXY, 16);
QEL_CHECK_FIELD(GpuSplatView, conicYY, 20);
QEL_CHECK_FIELD(GpuSplatView, colorRG, 24);
QEL_CHECK_FIELD(GpuSplatView, colorBOpacity, 28);

static_assert(sizeof(GpuOctreeNode) == 8);
QEL_CHECK_FIELD(GpuOctreeNode, data, 4);
static_assert(sizeof(GpuVoxel) == 104);
// The voxel is addressed as whole 32-bit words, so its 104 bytes must be exactly kVoxelWordCount
// words; 26 words of 4 bytes each.
static_assert(kVoxelWordCount * 4 == sizeof(GpuVoxel));
// Corner bytes 0-7, then coefficient i's channel c as the half at byte 8 + 6 i + 2 c.
static_assert(voxel_corner_word(7) * 4 + voxel_corner_shift(7) / 8 == 7);
static_assert(voxel_half_word(0, 0) * 4 + voxel_half_shift(0, 0) / 8 == 8);
static_assert(voxel_half_word(1, 0) * 4 + voxel_half_shift(1, 0) / 8 == 14);
// Coefficient 15, channel 2 sits at 8 + 6 * 15 + 2 * 2 = 102, the last two bytes of the voxel, so
// sixteen coefficients of three halves fit exactly.
static_assert(voxel_half_word(15, 2) * 4 + voxel_half_shift(15, 2) / 8 == 102);
static_assert(octree_child(2u, 0x29u, 5) == 3);  // children 0, 3 and 5 from node 1

static_assert(sizeof(GpuConnectivity) == 32);
QEL_CHECK_FIELD(GpuConnectivity, count, 4);
static_assert(sizeof(GpuFaceFrame) == 32);
QEL_CHECK_FIELD(GpuFaceFrame, tangent, 16);

#undef QEL_CHECK_FIELD

// Halves and 16-bit values packed two to a word, the first in the low bits.
inline uint32_t pack_u16x2(uint32_t low, uint32_t high) { return (low & 0xFFFFu) | (high << 16); }
// pack_u16x2(0x1234, 0xABCD) gives 0xABCD1234, from which low_u16 returns 0x1234 and high_u16
// returns 0xABCD.
inline uint16_t low_u16(uint32_t word) { return static_cast<uint16_t>(word & 0xFFFFu); }
inline uint16_t high_u16(uint32_t word) { return static_cast<uint16_t>(word >> 16); }
// The value is masked, so only its low 16 bits land. set_high_u16 instead relies on the 32-bit
// shift to drop any bits above 16.
inline uint32_t set_low_u16(uint32_t word, uint32_t value) { return (word & 0xFFFF0000u) | (value & 0xFFFFu); }
inline uint32_t set_high_u16(uint32_t word, uint32_t value) { return (word & 0xFFFFu) | (value << 16); }

// The float times 255, truncated toward zero, low 8 bits kept (no clamping).
// A value too large for an integer (or NaN) packs as 0.
inline uint32_t unorm8(float x) {
    const float v = x * 255.0f;
    // The range test comes before the int32 cast, which is undefined for values outside the int32
    // range; NaN fails both comparisons and returns 0.
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return 0;
    // Truncates toward zero, then keeps the low byte: 0.5 gives 127, 1.0 gives 255, 1.2 gives 306
    // & 255 = 50, and -0.5 gives -127, stored as 129.
    return static_cast<uint32_t>(static_cast<int32_t>(v)) & 0xFFu;
}
// Channel x goes in the lowest byte and w in the highest, so (1, 0, 0, 1) packs to 0xFF0000FF.
inline uint32_t rgba8(float4 c) {
    return unorm8(c.x) | (unorm8(c.y) << 8) | (unorm8(c.z) << 16) | (unorm8(c.w) << 24);
}
// Degrees to radians, multiplied first, then divided.
inline float degrees_to_radians(float x) { return x * 3.1415927f / 180.0f; }

}  // namespace qel
