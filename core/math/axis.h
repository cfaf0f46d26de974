/*
 * Permutes vector and quaternion components between Z-up and Y-up layouts. Each to/from pair
 * undoes the other: (1, 2, 3) becomes (2, 3, 1) and comes back. Quaternions move x, y and z alike
 * and keep w.
 */
#pragma once
// Conversions between Z-up data and the engine's Y-up space.
#include "core/math/types.h"

namespace qel {

constexpr float3 float3_z_up_to_y_up_a(float3 v) { return float3(v.y, v.z, v.x); }
constexpr float3 float3_y_up_a_to_z_up(float3 v) { return float3(v.z, v.x, v.y); }
constexpr quaternion quaternion_z_up_to_y_up_a(quaternion q) { return quaternion(q.y, q.z, q.x, q.w); }
constexpr quaternion quaternion_y_up_a_to_z_up(quaternion q) { return quaternion(q.z, q.x, q.y, q.w); }
constexpr float3 float3_swizzle_nzyx(float3 v) { return float3(-v.z, v.y, v.x); }
constexpr float3 float3_swizzle_xzny(float3 v) { return float3(v.x, v.z, -v.y); }

}  // namespace qel
