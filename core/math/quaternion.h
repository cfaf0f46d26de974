#pragma once
// Quaternion operations. Products are Hamilton products; a parent rotation P
// combined with a child rotation C is P x C. The rotation matrix R of q
// satisfies v x R = quaternion_rotate(v, q).
#include "core/math/types.h"

namespace qel {

quaternion quaternion_mul(quaternion a, quaternion b);
quaternion quaternion_conjugate(quaternion q);
// Unchanged when the length is not greater than 0.
quaternion quaternion_normalize(quaternion q);
float3 quaternion_rotate(float3 v, quaternion q);

quaternion quaternion_from_axis_angle(float3 axis, float angle);
// The rotation whose angle has cosine `c`; `s` (+1 or -1) picks its direction.
quaternion quaternion_from_axis_cos(float3 axis, float c, float s);
quaternion quaternion_rotation_x(float angle);
quaternion quaternion_rotation_y(float angle);
quaternion quaternion_rotation_z(float angle);

// rotation_y(a.y) x rotation_x(a.x) x rotation_z(a.z).
quaternion euler_to_quaternion(float3 angles);
// rotation_z(a.y) x rotation_y(a.x) x rotation_x(a.z).
quaternion quaternion_from_euler_z_up(float3 angles);
// Inverse of quaternion_from_euler_z_up.
float3 quaternion_to_euler_z_up(quaternion q);

// The rotation taking unit vector a to unit vector b.
quaternion quaternion_from_to(float3 a, float3 b);
// Neither normalised nor sent along the shorter arc.
quaternion quaternion_slerp(quaternion a, quaternion b, float t);
bool quaternion_approx_equal(quaternion a, quaternion b, float epsilon);

float3x3 quaternion_to_float3x3(quaternion q);
// The three columns of the rotation matrix of the normalised q.
void quaternion_axes(quaternion q, float3& axis_x, float3& axis_y, float3& axis_z);
float3 quaternion_axis_z(quaternion q);

// Camera orbit without roll; pitch in x, yaw in y.
quaternion quaternion_from_pitch_yaw(float2 pitch_yaw);
float2 quaternion_to_pitch_yaw(quaternion q);
quaternion quaternion_strip_roll(quaternion q);
float3 quaternion_to_pitch_yaw_roll(quaternion q);

}  // namespace qel
