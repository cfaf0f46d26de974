#pragma once
// Transform matrices, projections and screen-space unprojection. Rows 0 to 2
// of a transform are the images of the x, y and z axes, row 3 the translation.
#include "core/math/types.h"

namespace qel {

float4x4 float4x4_from_trs(float3 translation, quaternion rotation, float3 scale);
float4x4 float4x4_rotation(quaternion q);

// Splits an affine matrix into translation, rotation and scale. A mirror shows
// as a negative scale on the axis of largest absolute scale. Returns false with
// an identity rotation (and identity transform for a non-affine matrix) when
// the matrix cannot be decomposed.
bool float4x4_decompose(const float4x4& m, float3& translation, quaternion& rotation, float3& scale);

// Child transform expressed in its parent's space, taken to the parent's parent.
void transform_combine(float3 child_position, quaternion child_rotation, float3 child_scale,
                       float3 parent_position, quaternion parent_rotation, float3 parent_scale,
                       float3& out_position, quaternion& out_rotation, float3& out_scale);

// Right-handed, looking down -z, depth 0 at near and 1 at far.
float4x4 perspective_projection(float fov_y, float near_plane, float far_plane, float aspect);
// As perspective_projection with depth 1 at near and 0 at far: float depth
// then keeps its relative precision over any near/far ratio, where the plain
// one loses all of it once far / (near - far) rounds to -1.
float4x4 reversed_perspective_projection(float fov_y, float near_plane, float far_plane, float aspect);
float4x4 look_at(float3 eye, float3 target, float3 up);

float4x4 float4x4_rotation_x(float angle);
float4x4 float4x4_rotation_y(float angle);
float4x4 float4x4_rotation_z(float angle);

// A basis whose column 2 is the unit vector n.
float3x3 orthonormal_basis(float3 n);

// `uv` (0, 0) is the top left of the view. `depth` is clip depth as the
// projection that `m` inverts writes it, passed through unchanged: 0 is the
// near plane for perspective_projection, the far one for the reversed one.
float4 ndc_from_uv(float2 uv, float depth);
float3 unproject_point(float2 uv, float depth, const float4x4& m);
float3 unproject_direction(float2 uv, const float4x4& m);

}  // namespace qel
