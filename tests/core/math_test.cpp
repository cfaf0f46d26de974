/*
 * Exercises the qel math library: half-float conversion, scalar helpers, vector and matrix
 * products, quaternions, building and decomposing transforms, projections, and axis-convention
 * conversions. Matrices are stored row after row, and vectors multiply from the left, so most
 * tests check v * M. The fixed rotations in kRotations, including the identity and a quaternion
 * with negative w, feed several tests. The comparison helpers check each component against an
 * absolute tolerance and treat q and -q as one rotation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/math/math.h"

namespace qel {
namespace {

constexpr float kTol = 1e-5f;

void expect_near3(float3 a, float3 b, float tol = kTol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

void expect_near4x4(const float4x4& a, const float4x4& b, float tol = kTol) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(a.m[i][j], b.m[i][j], tol) << "element " << i << "," << j;
}

// Equal as rotations: q and -q are the same rotation.
void expect_same_rotation(quaternion a, quaternion b, float tol = 1e-5f) {
    // The sign comes from the 4D dot product: when it is negative, b is flipped before comparing.
    // So a = (0, 0, 0, 1) and b = (0, 0, 0, -1) give dot -1 and pass as equal.
    const float s = (a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w) < 0.0f ? -1.0f : 1.0f;
    EXPECT_NEAR(a.x, s * b.x, tol);
    EXPECT_NEAR(a.y, s * b.y, tol);
    EXPECT_NEAR(a.z, s * b.z, tol);
    EXPECT_NEAR(a.w, s * b.w, tol);
}

// memcpy reads the bit pattern without breaking aliasing rules, so NaN payloads can be compared
// exactly.
uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

const float4x4 kIdentity(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);

// The default quaternion is the identity (w is 1, per DefaultsAndLayout), and the last entry
// normalizes to a negative w, so results are also checked with w below zero.
const quaternion kRotations[] = {
    quaternion(),
    quaternion_normalize(quaternion(0.1f, 0.2f, 0.3f, 0.9f)),
    quaternion_from_axis_angle(normalize_float3(float3(1, -2, 0.5f)), 2.5f),
    quaternion_rotation_x(3.0f),
    quaternion_normalize(quaternion(0.7f, -0.1f, 0.0f, -0.2f)),  // negative w
};

// Element (i, j) lives at raw index 4 * i + j, so m(1, 2) is index 6 and row(2).w is index 11.
TEST(MathTypes, DefaultsAndLayout) {
    const quaternion q;
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_EQ(q.w, 1.0f);
    const float3 f;
    EXPECT_EQ(f.x + f.y + f.z, 0.0f);
    float4x4 m(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const float* raw = &m.m[0][0];
    for (int i = 0; i < 16; ++i) EXPECT_EQ(raw[i], float(i)) << "stored row after row";
    EXPECT_EQ(m(1, 2), 6.0f);
    EXPECT_EQ(m.row(2).w, 11.0f);
}

// Halves with a zero exponent field and a nonzero mantissa flush to zero but keep their sign, so
// 0x8001 gives -0. For NaN, the 10-bit mantissa moves up 13 bits: 0x7E01 has mantissa 0x201, which
// becomes 0x402000 under the float's all-ones exponent, giving 0x7FC02000.
TEST(MathHalf, HalfToFloat) {
    struct Case {
        uint16_t h;
        float f;
    } cases[] = {
        {0x3C00, 1.0f},
        {0xC000, -2.0f},
        {0x7BFF, 65504.0f},
        {0x0400, 6.103515625e-5f},
        {0x0001, 0.0f},  // subnormal flushed
        {0x7C00, std::numeric_limits<float>::infinity()},
        {0xFC00, -std::numeric_limits<float>::infinity()},
        {0x3555, 0.33325195f},
    };
    for (const Case& c : cases) EXPECT_EQ(half_to_float(c.h), c.f) << std::hex << c.h;
    EXPECT_TRUE(std::signbit(half_to_float(0x8001)));
    EXPECT_EQ(bits_of(half_to_float(0x7E01)), 0x7FC02000u);  // NaN payload moved up
}

// Ties go up. 65520 lies halfway between 65504 and the next step, which overflows to infinity. 1 +
// 2^-11 lies halfway between 0x3C00 and 0x3C01 and goes to the odd 0x3C01. Magnitudes below 2^-14
// flush to a signed zero. Later, every half from 0x0400, the smallest normal, up to 0x7BFF, the
// largest finite, must survive both conversions unchanged.
TEST(MathHalf, FloatToHalf) {
    struct Case {
        float f;
        uint16_t h;
    } cases[] = {
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},
        {65520.0f, 0x7C00},    // rounds up into infinity
        {100000.0f, 0x7C00},
        {6.103515625e-5f, 0x0400},  // 2^-14
        {3.0517578125e-5f, 0x0000},  // 2^-15 flushed
        {-3.0517578125e-5f, 0x8000},
        {1.00048828125f, 0x3C01},  // 1 + 2^-11: tie goes up
        {1.00146484375f, 0x3C02},  // 1 + 3 * 2^-11: tie goes up again (not to even)
        {0.0f, 0x0000},
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
    };
    for (const Case& c : cases) EXPECT_EQ(float_to_half(c.f), c.h) << c.f;
    float nan;
    // Its mantissa 0x412000 shifted down 13 bits is 0x209. With the sign and the half's all-ones
    // exponent, that makes 0xFE09.
    const uint32_t nan_bits = 0xFFC12000u;  // negative quiet NaN with payload
    std::memcpy(&nan, &nan_bits, 4);
    EXPECT_EQ(float_to_half(nan), 0xFE09);
    // Every finite normal half survives the round trip.
    for (uint32_t h = 0x0400; h < 0x7C00; ++h)
        ASSERT_EQ(float_to_half(half_to_float(uint16_t(h))), h);
}

// With the flag false, the sign bit decides, so -0 gives -1. With the flag true, any zero counts
// as positive, while -3 stays negative. copy_sign keeps the magnitude of its first argument and
// takes the sign that sign_of would give, so -5 becomes 5 times that sign.
TEST(MathScalar, SignsAndWraps) {
    struct Case {
        float value;
        bool flag;
        float sign;
    } cases[] = {{2.0f, false, 1.0f}, {-2.0f, false, -1.0f}, {-0.0f, false, -1.0f},
                 {-0.0f, true, 1.0f}, {0.0f, true, 1.0f},   {-3.0f, true, -1.0f}};
    for (const Case& c : cases) {
        EXPECT_EQ(sign_of(c.value, c.flag), c.sign) << c.value << " " << c.flag;
        EXPECT_EQ(copy_sign(-5.0f, c.value, c.flag), 5.0f * c.sign) << c.value << " " << c.flag;
    }
    // fmod_positive gives a nonnegative remainder for a negative input: -1 mod 3 is 2.
    // wrap_pi(-0.5) is expected at pi - 0.5, and wrap_two_pi(7) drops one full turn. The half-tan
    // case expects atanf(tanf(0.5)), which is 0.5 up to rounding.
    EXPECT_FLOAT_EQ(fmod_positive(-1.0f, 3.0f), 2.0f);
    EXPECT_FLOAT_EQ(fmod_positive(4.0f, 3.0f), 1.0f);
    EXPECT_NEAR(wrap_pi(-0.5f), kPi - 0.5f, 1e-6f);
    EXPECT_NEAR(wrap_two_pi(7.0f), 7.0f - kTwoPi, 1e-6f);
    EXPECT_FLOAT_EQ(sigmoid(0.0f), 0.5f);
    EXPECT_NEAR(scaled_angle_from_half_tan(1.0f, 1.0f, 2u), atanf(tanf(0.5f)), 1e-6f);
}

// Normalizing the zero vector returns zero rather than dividing by a zero length. Unary minus also
// flips the sign of zero, so -0.0f shows up in x.
TEST(MathVector, BasicsAndZeroNormalize) {
    expect_near3(cross_float3(float3(1, 0, 0), float3(0, 1, 0)), float3(0, 0, 1));
    EXPECT_EQ(dot_float3(float3(1, 2, 3), float3(4, 5, 6)), 32.0f);
    expect_near3(normalize_float3(float3(3, 0, 4)), float3(0.6f, 0, 0.8f));
    const float3 z = normalize_float3(float3());
    EXPECT_EQ(z.x, 0.0f);
    EXPECT_EQ(z.y, 0.0f);
    EXPECT_EQ(z.z, 0.0f);
    const float4 n = -float4(0.0f, 1.0f, -2.0f, 3.0f);
    EXPECT_TRUE(std::signbit(n.x));
    EXPECT_EQ(n.z, 2.0f);
    const float2 a = abs_float2(float2(-1.5f, 2.0f));
    EXPECT_EQ(a.x, 1.5f);
}

// Element (0, 0) is row (1, 2, 3, 4) times column (2, 0, 1, 0), which is 2 + 3 = 5. A row vector
// times a matches the transposed matrix times a column vector: x is 1*1 - 1*5 + 2*9 + 0.5*13 =
// 20.5. For c, (1, 1, 1) * c sums its columns to (4, 3, 1), c * (1, 1, 1) sums its rows to (3, 1,
// 4), and row 2 dotted with itself is 9 + 1 = 10.
TEST(MathMatrix, ProductConventions) {
    const float4x4 a(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    const float4x4 b(2, 0, 1, 0, 0, 1, 0, 3, 1, 0, 0, 1, 0, 2, 1, 0);
    const float4x4 ab = float4x4_multiply(a, b);
    // Element (i, j) is row i of a times column j of b.
    EXPECT_EQ(ab.m[0][0], 1 * 2 + 3 * 1);
    EXPECT_EQ(ab.m[1][3], 6 * 3 + 7 * 1);
    EXPECT_EQ(ab.m[3][2], 13 * 1 + 16 * 1);
    const float4 v(1, -1, 2, 0.5f);
    const float4 row_times = mul_float4_float4x4(v, a);
    const float4 col_times = mul_float4x4_float4(float4x4_transpose(a), v);
    EXPECT_EQ(row_times.x, 1 - 5 + 18 + 6.5f);
    EXPECT_EQ(row_times.x, col_times.x);
    EXPECT_EQ(row_times.w, col_times.w);
    const float3x3 c(1, 2, 0, 0, 1, 0, 3, 0, 1);
    const float3 r = mul_float3_float3x3(float3(1, 1, 1), c);
    expect_near3(r, float3(4, 3, 1));
    expect_near3(mul_float3x3_float3(c, float3(1, 1, 1)), float3(3, 1, 4));
    EXPECT_EQ(float3x3_multiply(c, float3x3_transpose(c)).m[2][2], 10.0f);
}

// A rotation has determinant 1, so the TRS determinant is the product of the scales, 2 * 0.5 * 3 =
// 3. A singular input gives an all-zero inverse, and for 3x3 a determinant of 1e-8 already counts
// as singular. c is lower triangular, so its determinant is 2 * 3 * 4 = 24.
TEST(MathMatrix, DeterminantAndInverse) {
    const float4x4 m = float4x4_from_trs(float3(1, -2, 3), kRotations[2], float3(2, 0.5f, 3));
    EXPECT_NEAR(float4x4_determinant(m), 3.0f, 1e-4f);
    expect_near4x4(float4x4_multiply(m, float4x4_inverse(m)), kIdentity, 1e-5f);

    float4x4 zero_row = m;
    zero_row.set_row(1, float4());
    const float4x4 inv = float4x4_inverse(zero_row);
    for (int i = 0; i < 16; ++i) EXPECT_EQ((&inv.m[0][0])[i], 0.0f);

    const float3x3 c(2, 0, 0, 1, 3, 0, 0, 1, 4);
    EXPECT_FLOAT_EQ(float3x3_determinant(c), 24.0f);
    const float3x3 ci = float3x3_multiply(c, float3x3_inverse(c));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(ci.m[i][j], i == j ? 1.0f : 0.0f, 1e-6f);
    const float3x3 tiny(1e-8f, 0, 0, 0, 1, 0, 0, 0, 1);
    const float3x3 tiny_inv = float3x3_inverse(tiny);
    for (int i = 0; i < 9; ++i) EXPECT_EQ((&tiny_inv.m[0][0])[i], 0.0f);
}

// quaternion_to_float3x3 is built for row vectors, so v * R equals quaternion_rotate(v, q), and
// the three axes from quaternion_axes are the columns of R. The quarter turn about z checks
// handedness: x goes to y.
TEST(MathQuaternion, MatrixMatchesRotateForRowVectors) {
    const float3 vectors[] = {float3(1, 0, 0), float3(0, 1, 0), float3(0.3f, -2, 5)};
    for (const quaternion& q : kRotations) {
        const float3x3 r = quaternion_to_float3x3(q);
        float3 ax, ay, az;
        quaternion_axes(q, ax, ay, az);
        expect_near3(az, quaternion_axis_z(q));
        for (const float3& v : vectors) {
            const float3 rotated = quaternion_rotate(v, q);
            expect_near3(mul_float3_float3x3(v, r), rotated);
            // Columns of R: rotate(v) = (ax.v, ay.v, az.v).
            expect_near3(float3(dot_float3(ax, v), dot_float3(ay, v), dot_float3(az, v)), rotated);
        }
    }
    // A quarter turn about z takes x to y.
    expect_near3(quaternion_rotate(float3(1, 0, 0), quaternion_rotation_z(kHalfPi)), float3(0, 1, 0));
}

// Each product component is added in one fixed order, for y: a.w*b.y + a.y*b.w + a.z*b.x -
// a.x*b.z, left to right. The pinned floats make any other order fail.
TEST(MathQuaternion, ProductSumsEachComponentLeftToRight) {
    // Values for which another summation order differs in the last bit of y and z.
    const quaternion a(-1.085f, 1.781f, 1.606f, -1.878f), b(-1.898f, 0.166f, 1.757f, -0.475f);
    const quaternion p = quaternion_mul(a, b);
    float y = a.w * b.y;
    y = y + a.y * b.w;
    y = y + a.z * b.x;
    y = y - a.x * b.z;
    float z = a.w * b.z;
    z = z + a.z * b.w;
    z = z + a.x * b.y;
    z = z - a.y * b.x;
    EXPECT_EQ(p.y, y);
    EXPECT_EQ(p.z, z);
    EXPECT_EQ(p.y, -2.2995657920837402f);
    EXPECT_EQ(p.z, -0.8622677326202393f);
}

// The Hamilton product gives i j = k but j i = -k. quaternion_mul(parent, child) applies child
// first and parent second, matching nested rotate calls. Normalizing the zero quaternion returns
// zeros, w included, not the identity.
TEST(MathQuaternion, HamiltonProductAndParentChild) {
    const quaternion i(1, 0, 0, 0), j(0, 1, 0, 0), k(0, 0, 1, 0);
    expect_same_rotation(quaternion_mul(i, j), k);
    const quaternion ji = quaternion_mul(j, i);
    EXPECT_EQ(ji.z, -1.0f);  // not commutative: j i = -k
    const quaternion parent = kRotations[2], child = kRotations[1];
    const float3 v(1, 2, 3);
    expect_near3(quaternion_rotate(v, quaternion_mul(parent, child)),
                 quaternion_rotate(quaternion_rotate(v, child), parent));
    const quaternion c = quaternion_conjugate(quaternion(1, 2, 3, 4));
    EXPECT_EQ(c.x, -1.0f);
    EXPECT_EQ(c.w, 4.0f);
    const quaternion z = quaternion_normalize(quaternion(0, 0, 0, 0));
    EXPECT_EQ(z.w, 0.0f);
}

// euler_to_quaternion(a) equals Ry(a.y) * Rx(a.x) * Rz(a.z), so by the parent-child rule z turns
// first, then x, then y. The z-up form is Rz(a.y) * Ry(a.x) * Rx(a.z), and
// quaternion_to_euler_z_up returns angles in that same layout.
TEST(MathQuaternion, EulerOrders) {
    const float3 a(0.3f, 0.7f, -0.4f);
    const quaternion expected = quaternion_mul(
        quaternion_mul(quaternion_rotation_y(0.7f), quaternion_rotation_x(0.3f)), quaternion_rotation_z(-0.4f));
    EXPECT_TRUE(quaternion_approx_equal(euler_to_quaternion(a), expected, 1e-6f));
    const quaternion zup = quaternion_from_euler_z_up(a);
    EXPECT_TRUE(quaternion_approx_equal(
        zup,
        quaternion_mul(quaternion_mul(quaternion_rotation_z(0.7f), quaternion_rotation_y(0.3f)),
                       quaternion_rotation_x(-0.4f)),
        1e-6f));
    expect_near3(quaternion_to_euler_z_up(zup), a);
}

// A cosine alone loses the angle's sign, so the third argument supplies it: -1 with cos(1.2)
// matches an angle of -1.2.
TEST(MathQuaternion, FromAxisCosMatchesAxisAngle) {
    const float3 axis = normalize_float3(float3(1, 1, 0));
    EXPECT_TRUE(quaternion_approx_equal(quaternion_from_axis_cos(axis, cosf(1.2f), 1.0f),
                                        quaternion_from_axis_angle(axis, 1.2f), 1e-6f));
    EXPECT_TRUE(quaternion_approx_equal(quaternion_from_axis_cos(axis, cosf(1.2f), -1.0f),
                                        quaternion_from_axis_angle(axis, -1.2f), 1e-6f));
}

// Opposite vectors, where the inputs do not fix the rotation axis, must also land on b. Equal
// inputs give the identity. From x to -x, the result is a half turn about -y, with w tiny and
// negative rather than exactly zero.
TEST(MathQuaternion, FromTo) {
    struct Case {
        float3 a, b;
    } cases[] = {
        {float3(1, 0, 0), float3(0, 1, 0)},
        {float3(0, 0, 1), normalize_float3(float3(1, 1, 1))},
        {normalize_float3(float3(1, 2, 3)), normalize_float3(float3(-3, 0.5f, 1))},
        {float3(0, 1, 0), float3(0, -1, 0)},
        {float3(0, 0, 1), float3(0, 0, -1)},
    };
    for (const Case& c : cases) expect_near3(quaternion_rotate(c.a, quaternion_from_to(c.a, c.b)), c.b, 1e-5f);
    const quaternion same = quaternion_from_to(float3(0, 1, 0), float3(0, 1, 0));
    EXPECT_EQ(same.w, 1.0f);
    const quaternion half = quaternion_from_to(float3(1, 0, 0), float3(-1, 0, 0));
    EXPECT_EQ(half.x, 0.0f);
    EXPECT_EQ(half.y, -1.0f);
    EXPECT_EQ(half.z, 0.0f);
    EXPECT_NEAR(half.w, -4.371139e-8f, 1e-12f);
}

// t = 0 and t = 1 return the endpoints, and equal endpoints return the same rotation. Halfway
// between turns of 0.2 and 1.0 about y is the turn of 0.6. Since b is not negated when the dot
// product is negative, targeting -a ends at -a rather than at a.
TEST(MathQuaternion, Slerp) {
    const quaternion a = kRotations[1], b = kRotations[2];
    EXPECT_TRUE(quaternion_approx_equal(quaternion_slerp(a, b, 0.0f), a, 1e-6f));
    EXPECT_TRUE(quaternion_approx_equal(quaternion_slerp(a, b, 1.0f), b, 1e-6f));
    const quaternion same = quaternion_slerp(a, a, 0.25f);
    EXPECT_TRUE(quaternion_approx_equal(same, a, 1e-6f));  // (1 - t, t) blend of equal values
    // Halfway between two rotations about one axis is the half angle.
    const quaternion mid = quaternion_slerp(quaternion_rotation_y(0.2f), quaternion_rotation_y(1.0f), 0.5f);
    EXPECT_TRUE(quaternion_approx_equal(mid, quaternion_rotation_y(0.6f), 1e-6f));
    // No shortest-arc flip: slerp towards -a passes through other rotations.
    const quaternion neg(-a.x, -a.y, -a.z, -a.w);
    EXPECT_TRUE(quaternion_approx_equal(quaternion_slerp(a, neg, 1.0f), neg, 1e-4f));
}

// from_pitch_yaw gives w of at least zero and round-trips through both readers. Such rotations
// carry no roll, so strip_roll leaves them unchanged up to sign. A pure turn about z is all roll:
// stripping it gives the identity, and the roll reads back as 0.4.
TEST(MathQuaternion, PitchYawRoll) {
    const float2 cases[] = {float2(0.3f, 0.7f), float2(-1.2f, -2.9f), float2(0.0f, 3.0f), float2(1.5f, 0.0f)};
    for (const float2& p : cases) {
        const quaternion q = quaternion_from_pitch_yaw(p);
        EXPECT_GE(q.w, 0.0f);
        const float2 back = quaternion_to_pitch_yaw(q);
        EXPECT_NEAR(back.x, p.x, 1e-5f);
        EXPECT_NEAR(back.y, p.y, 1e-5f);
        expect_same_rotation(quaternion_strip_roll(q), q, 1e-5f);
        const float3 pyr = quaternion_to_pitch_yaw_roll(q);
        EXPECT_NEAR(pyr.x, p.x, 1e-5f);
        EXPECT_NEAR(pyr.y, p.y, 1e-5f);
        EXPECT_NEAR(pyr.z, 0.0f, 1e-5f);
    }
    // Pure roll about the view axis: stripped away, and reported as roll.
    const quaternion rolled = quaternion_rotation_z(0.4f);
    expect_same_rotation(quaternion_strip_roll(rolled), quaternion(), 1e-6f);
    const float3 pyr = quaternion_to_pitch_yaw_roll(rolled);
    EXPECT_NEAR(pyr.x, 0.0f, 1e-6f);
    EXPECT_NEAR(pyr.y, 0.0f, 1e-6f);
    EXPECT_NEAR(pyr.z, 0.4f, 1e-6f);
}

// Column 3 stays (0, 0, 0, 1), so for row vectors the translation sits in the last row. A point is
// scaled, then rotated, then translated: t + rotate(s * p, q).
TEST(MathTransform, TrsTransformsRowVectors) {
    const float3 t(1, 2, 3), s(2, 3, 4);
    const quaternion q = kRotations[1];
    const float4x4 m = float4x4_from_trs(t, q, s);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(m.m[r][3], 0.0f);
    EXPECT_EQ(m.m[3][3], 1.0f);
    const float3 p(0.5f, -1, 2);
    const float4 out = mul_float4_float4x4(float4(p, 1.0f), m);
    expect_near3(float3(out.x, out.y, out.z), t + quaternion_rotate(s * p, q));
    expect_near4x4(float4x4_rotation(q), float4x4_from_trs(float3(), q, float3(1)));
}

// Scales as uneven as 0.01 and 10 must come back within 1e-4, and rotations are compared up to
// sign.
TEST(MathTransform, DecomposeRoundTrip) {
    const float3 scales[] = {float3(1, 1, 1), float3(2, 0.5f, 3), float3(0.01f, 10, 1)};
    const float3 translation(4, -5, 6);
    for (const quaternion& q : kRotations) {
        for (const float3& s : scales) {
            float3 t2, s2;
            quaternion q2;
            ASSERT_TRUE(float4x4_decompose(float4x4_from_trs(translation, q, s), t2, q2, s2));
            expect_near3(t2, translation);
            expect_near3(s2, s, 1e-4f);
            expect_same_rotation(q2, q, 1e-4f);
        }
    }
}

// A single negative scale equals a sign on another axis plus a half turn. decompose puts the sign
// on the axis with the largest absolute scale, using the lowest index on ties: (1, -1, 0.5) moves
// it to x, (-1, 2, 0.5) moves it to y, and (0.5, -1, 1) keeps it on y. Each result must rebuild
// the same matrix.
TEST(MathTransform, DecomposeMirrorAndFailures) {
    struct Case {
        float3 scale;
        float3 expected;
    } mirrors[] = {
        {float3(-2, 1, 1), float3(-2, 1, 1)},
        {float3(1, 1, -3), float3(1, 1, -3)},
        {float3(1, -1, 0.5f), float3(-1, 1, 0.5f)},  // tie: goes to row 0
        {float3(-1, 2, 0.5f), float3(1, -2, 0.5f)},  // flip lands on the largest scale
        {float3(0.5f, -1, 1), float3(0.5f, -1, 1)},  // tie between 1 and 2: row 1
    };
    for (const Case& c : mirrors) {
        float3 t, s;
        quaternion q;
        const float4x4 m = float4x4_from_trs(float3(), quaternion(), c.scale);
        ASSERT_TRUE(float4x4_decompose(m, t, q, s));
        expect_near3(s, c.expected, 1e-5f);
        expect_near4x4(float4x4_from_trs(t, q, s), m, 1e-5f);  // the same matrix again
    }

    float3 t, s;
    quaternion q;
    // A nonzero m[0][3] makes the matrix projective, which decompose refuses. It then writes a
    // zero translation, a scale of one and the identity rotation.
    float4x4 projective = float4x4_from_trs(float3(1, 2, 3), kRotations[1], float3(2));
    projective.m[0][3] = 0.5f;
    EXPECT_FALSE(float4x4_decompose(projective, t, q, s));
    expect_near3(t, float3());
    expect_near3(s, float3(1));
    EXPECT_EQ(q.w, 1.0f);

    // A zero scale also fails, but here the translation is still written, scale y reads 0, and the
    // rotation is left as the identity.
    EXPECT_FALSE(float4x4_decompose(float4x4_from_trs(float3(7, 8, 9), kRotations[2], float3(1, 0, 1)), t, q, s));
    expect_near3(t, float3(7, 8, 9));
    EXPECT_EQ(s.y, 0.0f);
    EXPECT_EQ(q.w, 1.0f);

    // Sheared but invertible: re-orthogonalised, still succeeds.
    float4x4 sheared = kIdentity;
    sheared.m[1][0] = 0.5f;
    ASSERT_TRUE(float4x4_decompose(sheared, t, q, s));
    expect_same_rotation(q, quaternion(), 1e-5f);
}

// The child's position (1, 0, 0) is scaled by the parent's (3, 1, 1) to (3, 0, 0), turned a
// quarter about z to (0, 3, 0), and moved by (10, 0, 0) to (10, 3, 0). Scales multiply per axis,
// giving 2 * 3 = 6, and the rotation is parent times child.
TEST(MathTransform, Combine) {
    float3 p, s;
    quaternion r;
    const quaternion parent_rot = quaternion_rotation_z(kHalfPi);
    transform_combine(float3(1, 0, 0), quaternion_rotation_x(0.3f), float3(2, 2, 2), float3(10, 0, 0), parent_rot,
                      float3(3, 1, 1), p, r, s);
    expect_near3(p, float3(10, 3, 0));
    expect_near3(s, float3(6, 2, 2));
    EXPECT_TRUE(quaternion_approx_equal(r, quaternion_mul(parent_rot, quaternion_rotation_x(0.3f)), 1e-6f));
}

// The camera looks down -z. Distance n maps to depth 0 and f maps to depth 1, and m[2][3] = -1
// copies the distance into w. Since m[1][1] is 1 / tan(0.5), the first argument is a vertical
// field of view, and the last argument divides it to give m[0][0].
TEST(MathTransform, PerspectiveDepthRange) {
    const float n = 0.1f, f = 100.0f;
    const float4x4 p = perspective_projection(1.0f, n, f, 1.5f);
    const float4 at_near = mul_float4_float4x4(float4(0, 0, -n, 1), p);
    const float4 at_far = mul_float4_float4x4(float4(0, 0, -f, 1), p);
    EXPECT_NEAR(at_near.z, 0.0f, 1e-6f);
    EXPECT_NEAR(at_near.w, n, 1e-6f);
    EXPECT_NEAR(at_far.z / at_far.w, 1.0f, 1e-6f);
    EXPECT_FLOAT_EQ(p.m[1][1], 1.0f / tanf(0.5f));
    EXPECT_FLOAT_EQ(p.m[0][0], p.m[1][1] / 1.5f);
    EXPECT_EQ(p.m[2][3], -1.0f);
}

// Depth 1 at near and 0 at far, and distances a part in ten thousand apart
// keep distinct depths in float over every ratio a camera record holds,
// where the plain projection's far / (near - far) rounds to -1.
TEST(MathTransform, ReversedPerspectiveKeepsDepthOverWideRanges) {
    // The last pair uses the smallest normal and the largest finite half values. Starting at twice
    // near, each step multiplies d by 3. depth(d) must stay strictly above depth(d * 1.0001),
    // which must in turn stay above zero.
    const float2 planes[] = {{0.1f, 100.0f}, {1e-4f, 3000.0f}, {5e-4f, 20000.0f}, {6.103515625e-05f, 65504.0f}};
    for (const float2 nf : planes) {
        const float4x4 p = reversed_perspective_projection(1.0f, nf.x, nf.y, 1.0f);
        // NDC depth, after the perspective divide, of a point d units down the -z axis.
        auto depth = [&](float d) {
            const float4 c = mul_float4_float4x4(float4(0, 0, -d, 1), p);
            return c.z / c.w;
        };
        EXPECT_NEAR(depth(nf.x), 1.0f, 1e-6f) << nf.x << " " << nf.y;
        EXPECT_NEAR(depth(nf.y), 0.0f, 1e-6f) << nf.x << " " << nf.y;
        for (float d = nf.x * 2.0f; d * 1.0001f < nf.y; d *= 3.0f) {
            EXPECT_GT(depth(d), depth(d * 1.0001f)) << nf.x << " " << nf.y << " at " << d;
            EXPECT_GT(depth(d * 1.0001f), 0.0f) << nf.x << " " << nf.y << " at " << d;
        }
    }
}

// The view puts the eye at the origin and the target on +z at its distance, sqrt(3^2 + 0 + 4^2) =
// 5. Unprojecting the screen centre at depth 0 gives the near-plane point. uv (0, 0), the
// top-left, maps to (-1, 1).
TEST(MathTransform, LookAtAndUnproject) {
    const float3 eye(1, 2, 3), target(4, 2, -1);
    const float4x4 view = look_at(eye, target, float3(0, 1, 0));
    const float4 e = mul_float4_float4x4(float4(eye, 1), view);
    expect_near3(float3(e.x, e.y, e.z), float3());
    const float4 t = mul_float4_float4x4(float4(target, 1), view);
    expect_near3(float3(t.x, t.y, t.z), float3(0, 0, 5));  // along f at the distance

    const float4x4 proj = perspective_projection(1.0f, 0.1f, 100.0f, 1.0f);
    const float4x4 to_world = float4x4_inverse(proj);
    const float3 p = unproject_point(float2(0.5f, 0.5f), 0.0f, to_world);
    expect_near3(p, float3(0, 0, -0.1f), 1e-5f);
    const float3 d = unproject_direction(float2(0.5f, 0.5f), to_world);
    expect_near3(d, float3(0, 0, -1), 1e-5f);
    const float4 ndc = ndc_from_uv(float2(0, 0), 0.25f);
    EXPECT_EQ(ndc.x, -1.0f);
    EXPECT_EQ(ndc.y, 1.0f);  // v runs down the screen
    EXPECT_EQ(ndc.z, 0.25f);
}

// The expected matrices fix where -s sits: row 1, column 2 for x; row 2, column 0 for y; row 0,
// column 1 for z.
TEST(MathTransform, AxisRotationMatrices) {
    const float a = 0.4f, c = cosf(a), s = sinf(a);
    expect_near4x4(float4x4_rotation_x(a), float4x4(1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1));
    expect_near4x4(float4x4_rotation_y(a), float4x4(c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1));
    expect_near4x4(float4x4_rotation_z(a), float4x4(c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1));
}

// orthonormal_basis puts n in its third column exactly, and the other two columns complete an
// orthonormal set. The normals include both z directions and the x axis.
TEST(MathTransform, OrthonormalBasis) {
    const float3 normals[] = {float3(0, 0, 1), float3(0, 0, -1), normalize_float3(float3(1, 2, 3)),
                              normalize_float3(float3(-0.2f, 0.1f, -0.97f)), float3(1, 0, 0)};
    for (const float3& n : normals) {
        const float3x3 b = float3x3_transpose(orthonormal_basis(n));  // rows are now the columns
        expect_near3(b.row(2), n, 0.0f);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(dot_float3(b.row(i), b.row(j)), i == j ? 1.0f : 0.0f, 1e-6f);
    }
}

// The conversions only permute and negate components, so results are compared exactly. z-up to
// y-up-a takes (1, 2, 3) to (2, 3, 1), and a quaternion converted there and back keeps every
// component bit for bit.
TEST(MathAxis, Conversions) {
    const float3 v(1, 2, 3);
    expect_near3(float3_z_up_to_y_up_a(v), float3(2, 3, 1), 0.0f);
    expect_near3(float3_y_up_a_to_z_up(float3_z_up_to_y_up_a(v)), v, 0.0f);
    expect_near3(float3_swizzle_nzyx(v), float3(-3, 2, 1), 0.0f);
    expect_near3(float3_swizzle_xzny(v), float3(1, 3, -2), 0.0f);
    // A rotation converted with its vectors still rotates them the same way.
    const quaternion q = kRotations[2];
    expect_near3(quaternion_rotate(float3_z_up_to_y_up_a(v), quaternion_z_up_to_y_up_a(q)),
                 float3_z_up_to_y_up_a(quaternion_rotate(v, q)));
    const quaternion back = quaternion_y_up_a_to_z_up(quaternion_z_up_to_y_up_a(q));
    EXPECT_TRUE(back.x == q.x && back.y == q.y && back.z == q.z && back.w == q.w);
}

}  // namespace
}  // namespace qel
