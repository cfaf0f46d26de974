/*
 * Implements the quaternion operations, with composition through quaternion_mul and conversion to
 * the row-vector rotation matrix in quaternion_to_float3x3. The axis, Euler and from-to builders
 * produce half-angle forms (sine of half the angle in x, y, z and cosine in w). The pitch/yaw
 * functions build pitch and yaw as an x rotation times a y rotation, keep w non-negative and wrap
 * their angles. Roll is recovered from whatever remains after pitch and yaw are undone.
 */
#include "core/math/quaternion.h"

#include <algorithm>
#include <cmath>

#include "core/math/scalar.h"
#include "core/math/vector_math.h"

namespace qel {

// Hamilton product: the result rotates by b first and then by a, which is why a parent rotation
// goes on the left.
quaternion quaternion_mul(quaternion a, quaternion b) {
    // Each component is summed left to right in exactly this order, so every
    // caller gets the same result to the last bit.
    return quaternion(a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                      a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z,
                      a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x,
                      a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z);
}

quaternion quaternion_conjugate(quaternion q) { return quaternion(-q.x, -q.y, -q.z, q.w); }

quaternion quaternion_normalize(quaternion q) {
    const float len = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // Because the test is negated, NaN input is also returned unchanged instead of being divided
    // by.
    if (!(len > 0.0f)) return q;
    return quaternion(q.x / len, q.y / len, q.z / len, q.w / len);
}

float3 quaternion_rotate(float3 v, quaternion q) {
    const float3 u(q.x, q.y, q.z);
    // Rotates with two cross products instead of q v q*, as v + w t + u x t with t = 2 u x v. An
    // identity q gives t = 0 and returns v.
    const float3 t = cross_float3(u, v) * 2.0f;
    return v + t * q.w + cross_float3(u, t);
}

quaternion quaternion_from_axis_angle(float3 axis, float angle) {
    const float s = sinf(angle * 0.5f);
    return quaternion(axis.x * s, axis.y * s, axis.z * s, cosf(angle * 0.5f));
}

quaternion quaternion_from_axis_cos(float3 axis, float c, float s) {
    // h is cos(angle/2) from the half-angle identity, and k is sin(angle/2) times s. For example,
    // c = 0 gives h = 0.7071 and k = 0.7071 * s, a quarter turn.
    const float h = sqrtf((c + 1.0f) * 0.5f);
    const float k = sqrtf(1.0f - h * h) * s;
    return quaternion(axis.x * k, axis.y * k, axis.z * k, h);
}

quaternion quaternion_rotation_x(float angle) {
    return quaternion(sinf(angle * 0.5f), 0.0f, 0.0f, cosf(angle * 0.5f));
}
quaternion quaternion_rotation_y(float angle) {
    return quaternion(0.0f, sinf(angle * 0.5f), 0.0f, cosf(angle * 0.5f));
}
quaternion quaternion_rotation_z(float angle) {
    return quaternion(0.0f, 0.0f, sinf(angle * 0.5f), cosf(angle * 0.5f));
}

quaternion euler_to_quaternion(float3 a) {
    // The rightmost factor acts first, so the order is z, then x, then y.
    return quaternion_mul(quaternion_mul(quaternion_rotation_y(a.y), quaternion_rotation_x(a.x)),
                          quaternion_rotation_z(a.z));
}

quaternion quaternion_from_euler_z_up(float3 a) {
    return quaternion_mul(quaternion_mul(quaternion_rotation_z(a.y), quaternion_rotation_y(a.x)),
                          quaternion_rotation_x(a.z));
}

float3 quaternion_to_euler_z_up(quaternion q) {
    // Clamped because rounding can push the argument just past +-1, where asinf returns NaN.
    const float sy = std::clamp(2.0f * (q.y * q.w - q.z * q.x), -1.0f, 1.0f);
    return float3(asinf(sy),
                  atan2f(2.0f * (q.w * q.z + q.y * q.x), 1.0f - 2.0f * (q.z * q.z + q.y * q.y)),
                  atan2f(2.0f * (q.y * q.z + q.w * q.x), 1.0f - 2.0f * (q.x * q.x + q.y * q.y)));
}

quaternion quaternion_from_to(float3 a, float3 b) {
    const float d = dot_float3(a, b);
    // Vectors that are already aligned give the identity.
    if (d > 0.9999999f) return quaternion();
    if (d < -0.9999999f) {
        // Half turn about an axis perpendicular to a: cross a with the world
        // axis of its smallest absolute component.
        const float ax = std::fabs(a.x), ay = std::fabs(a.y), az = std::fabs(a.z);
        float3 world(0.0f, 0.0f, 1.0f);
        // Picks the smallest component. For example, a = (0, 1, 0) keeps world z, and the axis
        // becomes (1, 0, 0).
        if (ay > ax) {
            if (ax < az) world = float3(1.0f, 0.0f, 0.0f);
        } else {
            if (ay < az) world = float3(0.0f, 1.0f, 0.0f);
        }
        const float3 axis = normalize_float3(cross_float3(a, world));
        // w is cosf(kHalfPi), a value next to 0, paired with a unit axis, which makes a half turn.
        return quaternion(axis.x, axis.y, axis.z, cosf(kHalfPi));
    }
    const float3 axis = normalize_float3(cross_float3(a, b));
    // h and k are the cosine and sine of half the angle whose cosine is d, as in
    // quaternion_from_axis_cos with s = 1.
    const float h = sqrtf((d + 1.0f) * 0.5f);
    const float k = sqrtf(1.0f - h * h);
    return quaternion(axis.x * k, axis.y * k, axis.z * k, h);
}

quaternion quaternion_slerp(quaternion a, quaternion b, float t) {
    // Clamped so acosf stays in its domain. Equal inputs give angle 0 and s = 0, so the plain
    // linear weights 1 - t and t are used.
    const float d = std::clamp(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w, -1.0f, 1.0f);
    const float angle = acosf(d);
    const float s = sinf(angle);
    float wa = 1.0f - t, wb = t;
    if (s != 0.0f) {
        wa = sinf((1.0f - t) * angle) / s;
        wb = sinf(t * angle) / s;
    }
    return quaternion(a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb,
                      a.w * wa + b.w * wb);
}

bool quaternion_approx_equal(quaternion a, quaternion b, float epsilon) {
    return std::fabs(a.x - b.x) < epsilon && std::fabs(a.y - b.y) < epsilon &&
           std::fabs(a.z - b.z) < epsilon && std::fabs(a.w - b.w) < epsilon;
}

float3x3 quaternion_to_float3x3(quaternion q) {
    // Normalised first so a non-unit q still yields a rotation matrix; a zero q stays zero and
    // gives the identity matrix.
    q = quaternion_normalize(q);
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    // Row 0 is the image of the x axis. A 90 degree turn about z, (0, 0, 0.7071, 0.7071), gives
    // row 0 = (0, 1, 0).
    return float3x3(1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z), 2.0f * (x * z - w * y),
                    2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x),
                    2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y));
}

void quaternion_axes(quaternion q, float3& axis_x, float3& axis_y, float3& axis_z) {
    const float3x3 r = quaternion_to_float3x3(q);
    // Column j of the orthonormal R is row j of its transpose, which is the inverse rotation. So
    // for normalised q, axis_x equals quaternion_rotate((1, 0, 0), quaternion_conjugate(q)).
    axis_x = float3(r.m[0][0], r.m[1][0], r.m[2][0]);
    axis_y = float3(r.m[0][1], r.m[1][1], r.m[2][1]);
    axis_z = float3(r.m[0][2], r.m[1][2], r.m[2][2]);
}

float3 quaternion_axis_z(quaternion q) {
    q = quaternion_normalize(q);
    // Gives the same values as axis_z from quaternion_axes, without building the other six
    // entries.
    return float3(2.0f * (q.x * q.z - q.w * q.y), 2.0f * (q.y * q.z + q.w * q.x),
                  1.0f - 2.0f * (q.x * q.x + q.y * q.y));
}

quaternion quaternion_from_pitch_yaw(float2 p) {
    // Negates pitch and wraps it into [-pi/2, pi/2), so pitch 0.3 gives alpha -0.3. Yaw is negated
    // the same way and wrapped into [-pi, pi).
    const float alpha = wrap_pi(kHalfPi - p.x) - kHalfPi;
    const float beta = wrap_two_pi(kPi - p.y) - kPi;
    quaternion q = quaternion_mul(quaternion_rotation_x(alpha), quaternion_rotation_y(beta));
    // q and -q are the same rotation; this picks the one with w >= 0.
    if (q.w < 0.0f) q = quaternion(-q.x, -q.y, -q.z, -q.w);
    return q;
}

float2 quaternion_to_pitch_yaw(quaternion q) {
    // For rotation_x(a) x rotation_y(b), the components are x = sin(a/2)cos(b/2), y =
    // cos(a/2)sin(b/2) and w = cos(a/2)cos(b/2). So atan2(x, w) and atan2(y, w) give a/2 and b/2
    // while both cosines are positive, and -2 times them undoes the negation in
    // quaternion_from_pitch_yaw.
    return float2(wrap_pi(-2.0f * atan2f(q.x, q.w) + kHalfPi) - kHalfPi,
                  wrap_two_pi(-2.0f * atan2f(q.y, q.w) + kPi) - kPi);
}

quaternion quaternion_strip_roll(quaternion q) {
    // The round trip through pitch and yaw drops any part of the rotation those two angles cannot
    // express.
    return quaternion_from_pitch_yaw(quaternion_to_pitch_yaw(q));
}

float3 quaternion_to_pitch_yaw_roll(quaternion q) {
    q = quaternion_normalize(q);
    if (q.w < 0.0f) q = quaternion(-q.x, -q.y, -q.z, -q.w);
    const float2 py = quaternion_to_pitch_yaw(q);
    // r is what is left of q after its pitch and yaw are undone; only its z and w are then read,
    // as a rotation about z.
    quaternion r = quaternion_mul(quaternion_conjugate(quaternion_from_pitch_yaw(py)), q);
    if (r.w < 0.0f) r = quaternion(-r.x, -r.y, -r.z, -r.w);
    const float roll = atan2f(r.z, r.w);
    // atan2 gives half the roll angle, so the result uses 2 * roll before wrapping it into [-pi,
    // pi).
    return float3(wrap_pi(py.x + kHalfPi) - kHalfPi, wrap_two_pi(py.y + kPi) - kPi,
                  wrap_two_pi(2.0f * roll + kPi) - kPi);
}

}  // namespace qel
