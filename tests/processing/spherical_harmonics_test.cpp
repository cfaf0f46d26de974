/*
 * Tests evaluate_sh, which returns 0.5 plus the sum of each coefficient times its real
 * spherical-harmonic basis value for a direction. It checks the DC term, each of the 16 basis
 * functions up to degree 3, and the clamp of higher degrees to 3 with a logged message. The
 * Gaussian splat tests fix the 144-byte record layout the splats use, the identity rotation that
 * new splats get, and the half-precision DC triplet read back as floats.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "core/math/half.h"
#include "core/memory_globals.h"
#include "processing/gaussian_splat.h"
#include "processing/spherical_harmonics.h"
#include "support/recording_logger.h"

namespace qel {
namespace {

TEST(SphericalHarmonics, DcTermIgnoresTheDirection) {
    float3 c[1] = {float3(1, 0, -1)};
    for (float3 d : {float3(1, 0, 0), float3(0, 0, -1), float3(0.6f, 0.8f, 0)}) {
        const float3 r = evaluate_sh(c, 0, d);
        // Only the DC constant 0.28209481 scales the coefficient, whatever the direction: x gets
        // 0.5 + C0, z gets 0.5 − C0.
        EXPECT_FLOAT_EQ(r.x, 0.5f + 0.28209481f);
        EXPECT_FLOAT_EQ(r.y, 0.5f);
        EXPECT_FLOAT_EQ(r.z, 0.5f - 0.28209481f);
    }
}

struct BasisCase {
    uint32_t index;
    float3 direction;
    float expected;
};

class ShBasis : public ::testing::TestWithParam<BasisCase> {};

TEST_P(ShBasis, SingleCoefficientThroughEvaluation) {
    const BasisCase c = GetParam();
    float3 coefficients[16] = {};
    coefficients[c.index] = float3(1, 1, 1);
    // Degree is the smallest one whose (d + 1)² coefficients include the index, so coefficients
    // beyond it are never read.
    const uint32_t degree = c.index == 0 ? 0 : (c.index < 4 ? 1 : (c.index < 9 ? 2 : 3));
    const float3 r = evaluate_sh(coefficients, degree, c.direction);
    EXPECT_NEAR(r.x, 0.5f + c.expected, 1e-6f);
    // All three channels carry the same coefficient, so z must equal x exactly.
    EXPECT_NEAR(r.z, r.x, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Order, ShBasis,
    ::testing::Values(BasisCase{0, float3(0, 0, 1), 0.28209481f}, BasisCase{1, float3(0, 1, 0), -0.48860252f},
                      BasisCase{2, float3(0, 0, 1), 0.48860252f}, BasisCase{3, float3(1, 0, 0), -0.48860252f},
                      BasisCase{4, float3(0.6f, 0.8f, 0), 1.0925485f * 0.48f},
                      BasisCase{5, float3(0, 0.6f, 0.8f), -1.0925485f * 0.48f},
                      BasisCase{6, float3(0, 0, 1), 0.31539157f * 2.0f},
                      BasisCase{7, float3(0.6f, 0, 0.8f), -1.0925485f * 0.48f},
                      BasisCase{8, float3(1, 0, 0), 0.54627424f}, BasisCase{9, float3(0, 1, 0), 0.59004360f},
                      BasisCase{10, float3(0.5f, 0.5f, 0.5f), 2.8906114f * 0.125f},
                      BasisCase{11, float3(0, 0, 1), 0.0f}, BasisCase{11, float3(0, 1, 0), 0.45704579f},
                      BasisCase{12, float3(0, 0, 1), 0.37317634f * 2.0f},
                      BasisCase{13, float3(1, 0, 0), 0.45704579f}, BasisCase{14, float3(0.6f, 0, 0.8f), 1.4453057f * 0.8f * 0.36f},
                      BasisCase{15, float3(1, 0, 0), -0.59004360f}));

TEST(SphericalHarmonics, DegreeAboveThreeIsReportedAndClampedToThree) {
    float3 c[25] = {};
    for (uint32_t i = 0; i < 25; ++i) c[i] = float3(0.1f * float(i), 0, 0);
    const float3 d(0.48f, 0.6f, 0.64f);
    const float3 three = evaluate_sh(c, 3, d);
    test::ScopedRecordingLogger log;
    // A degree of 4 logs an error and is then treated as 3, so the x channel matches the degree-3
    // result exactly.
    const float3 four = evaluate_sh(c, 4, d);
    EXPECT_TRUE(log->contains("Spherical Harmonics: Unsupported SH degree for evaluation."));
    EXPECT_EQ(four.x, three.x);
    EXPECT_EQ(sh_coefficient_count(2), 9u);
}

TEST(GaussianSplat, RecordLayout) {
    EXPECT_EQ(sizeof(GaussianSplat), 144u);
    EXPECT_EQ(offsetof(GaussianSplat, position), 0u);
    EXPECT_EQ(offsetof(GaussianSplat, rotation), 12u);
    EXPECT_EQ(offsetof(GaussianSplat, scale), 28u);
    EXPECT_EQ(offsetof(GaussianSplat, sh), 40u);
    EXPECT_EQ(offsetof(GaussianSplat, opacity), 136u);
    EXPECT_EQ(offsetof(GaussianSplat, padding), 140u);

    // Grown splats are zero but for the identity rotation; splat k starts at 144 k.
    GaussianField field(memory_globals::system_allocator());
    ASSERT_TRUE(field.splats.resize(3));
    field.splats[2].opacity = 0.75f;
    field.splats[1].sh[5] = half3{0x3C00, 0, 0};
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(field.splats.data());
    float opacity;
    // Splat 2's opacity sits at 2 × 144 + 136; splat 1's sh[5] sits at 144 + 40 + 5 × 6.
    std::memcpy(&opacity, bytes + 144 * 2 + 136, 4);
    EXPECT_EQ(opacity, 0.75f);
    uint16_t h;
    std::memcpy(&h, bytes + 144 + 40 + 6 * 5, 2);
    EXPECT_EQ(h, 0x3C00);
    float w;
    std::memcpy(&w, bytes + 24, 4);
    EXPECT_EQ(w, 1.0f);
    float x;
    std::memcpy(&x, bytes + 12, 4);
    EXPECT_EQ(x, 0.0f);
}

TEST(GaussianSplat, DcTripletAsFloats) {
    GaussianSplat s;
    s.sh[0] = half3{float_to_half(1.5f), float_to_half(-0.25f), float_to_half(2.0f)};
    const float3 dc = s.get_sh_dc();
    // 1.5, −0.25 and 2.0 are exact in half precision, so the round trip is lossless.
    EXPECT_EQ(dc.x, 1.5f);
    EXPECT_EQ(dc.y, -0.25f);
    EXPECT_EQ(dc.z, 2.0f);
    // The colour convention: the DC term alone gives 0.5 + C0 * DC.
    const float3 coefficient = dc;
    EXPECT_FLOAT_EQ(evaluate_sh(&coefficient, 0, float3(0, 0, 1)).x, 0.5f + kShC0 * 1.5f);
    // The tint offset times C0 is the 0.5 that evaluate_sh adds.
    EXPECT_NEAR(kShDcTintOffset * kShC0, 0.5f, 1e-6f);
}

}  // namespace
}  // namespace qel
