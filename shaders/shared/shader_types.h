// Lets one record declaration serve C++ and GLSL. A shared header is written
// in GLSL's scalar and vector names between QEL_SHARED_BEGIN and
// QEL_SHARED_END; C++ sees the engine's math types under those names.
//
// Layout rules a shared record follows so that std430 and C++ agree byte for
// byte (the C++ side checks every offset with static_assert):
//   - vec3 and vec4 only at offsets that are multiples of 16, vec2 at
//     multiples of 8; a float or uint may follow a vec3 in its last 4 bytes;
//   - a float3 at any other offset is QEL_PACKED_VEC3 (three floats), a 3x3
//     matrix always QEL_PACKED_MAT3 (nine floats, rows first);
//   - halves and bytes are packed into uint words by the record's accessors;
//     accessors both languages share are QEL_INLINE functions of words;
//   - a record read as a constant block (std140) holds no arrays: each array
//     element would take 16 bytes there.
//
// Matrix convention: a mat4 is 16 floats stored row by row; C++ transforms row
// vectors (p' = p x M, translation in row 3). GLSL reads the same 64 bytes as a
// column-major mat4, so the same transform is written M * p there.
// Right-handed world, cameras look down -z with y up, reversed clip depth: 1
// at the near plane and 0 at the far plane.
#ifndef QEL_SHADER_TYPES_H
#define QEL_SHADER_TYPES_H

#ifdef __cplusplus
#include <cstdint>

#include "core/math/types.h"

namespace qel {
using uint = uint32_t;
using vec2 = float2;
using vec3 = float3;
using vec4 = float4;
using mat4 = float4x4;
}  // namespace qel

#define QEL_SHARED_BEGIN namespace qel {
#define QEL_SHARED_END }
#define QEL_CONST_UINT(name, value) inline constexpr uint32_t name = value;
#define QEL_PACKED_VEC3(name) float3 name
#define QEL_PACKED_MAT3(name) float3x3 name
#define QEL_INIT(value) = value
// Shared accessors: plain functions of words, compiled by both languages.
#define QEL_INLINE constexpr inline
namespace qel {
constexpr inline uint32_t bitCount(uint32_t value) { return static_cast<uint32_t>(__builtin_popcount(value)); }
}  // namespace qel
#else
#define QEL_SHARED_BEGIN
#define QEL_SHARED_END
#define QEL_CONST_UINT(name, value) const uint name = value;
#define QEL_PACKED_VEC3(name) float name[3]
#define QEL_PACKED_MAT3(name) float name[9]
#define QEL_UNPACK_VEC3(a) vec3((a)[0], (a)[1], (a)[2])
#define QEL_INIT(value)
#define QEL_INLINE
#endif

#endif
