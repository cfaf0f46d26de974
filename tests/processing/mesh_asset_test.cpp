/*
 * Checks the byte layout of the vertex record and the packing helpers that fill it: 8-bit colour
 * channels, tolerance comparison, the 11-11-10 float format and float-to-half rounding. Two colour
 * paths are pinned against each other, since set_color truncates where float4_to_rgba8 rounds.
 * Both paths wrap channels that are out of range instead of clamping them. Half rounding is
 * checked case by case through parameterised bit patterns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>

#include "processing/mesh_asset.h"
#include "processing/vertex_packing.h"

namespace qel {
namespace {

TEST(MeshVertex, LayoutIsTheGpuRecord) {
    // Position, normal, uv and tangent take 12, 12, 8 and 12 bytes and the colour takes 4, so the
    // record is 48 bytes with no padding.
    EXPECT_EQ(sizeof(MeshVertex), 48u);
    EXPECT_EQ(offsetof(MeshVertex, position), 0u);
    EXPECT_EQ(offsetof(MeshVertex, normal), 12u);
    EXPECT_EQ(offsetof(MeshVertex, uv), 24u);
    EXPECT_EQ(offsetof(MeshVertex, tangent), 32u);
    EXPECT_EQ(offsetof(MeshVertex, color), 44u);
    EXPECT_EQ(sizeof(SubMesh), 12u);
}

TEST(MeshVertex, SetColorTruncatesWhilePackingRounds) {
    MeshVertex v;
    // 0.5 x 255 = 127.5: set_color truncates it to 127 while float4_to_rgba8 rounds it to 128. Red
    // is the lowest byte.
    v.set_color(float4(1.0f, 0.5f, 0.0f, 1.0f));
    uint8_t bytes[4];
    std::memcpy(bytes, &v.color, 4);
    EXPECT_EQ(bytes[0], 255);
    EXPECT_EQ(bytes[1], 127);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], 255);
    EXPECT_EQ((float4_to_rgba8(float4(1.0f, 0.5f, 0.0f, 1.0f)) >> 8) & 0xFF, 128u);

    // 0.999 x 255 = 254.745, which set_color truncates to 254 and the packer rounds to 255.
    v.set_color(float4(0.999f, 0, 0, 0));
    EXPECT_EQ(v.color & 0xFF, 254u);
    EXPECT_EQ(float4_to_rgba8(float4(0.999f, 0, 0, 0)) & 0xFF, 255u);
}

TEST(VertexPacking, ChannelsWrapInsteadOfSaturating) {
    // 2.0 -> 510 keeps 254; -0.1 -> -25 keeps 231 (through a signed conversion).
    EXPECT_EQ(float4_to_rgba8(float4(2.0f, 0, 0, 0)) & 0xFF, 254u);
    EXPECT_EQ((float4_to_rgba8(float4(0, -0.1f, 0, 0)) >> 8) & 0xFF, 231u);
    MeshVertex v;
    // -1/255 x 255 = -1, which wraps to 255.
    v.set_color(float4(-1.0f / 255.0f, 0, 0, 0));
    EXPECT_EQ(v.color & 0xFF, 255u);
    // The three-channel packer leaves alpha at 0.
    EXPECT_EQ(float3_to_rgba8(float3(1, 1, 1)), 0x00FFFFFFu);
}

TEST(VertexPacking, Rgba8Unpacking) {
    // Alpha sits in the top byte and red in the lowest, so 0xFF3300FF has red 0xFF and blue 0x33.
    const float4 c = rgba8_to_float4(0xFF000000u);
    EXPECT_EQ(c.x, 0.0f);
    EXPECT_EQ(c.y, 0.0f);
    EXPECT_EQ(c.z, 0.0f);
    EXPECT_EQ(c.w, 1.0f);
    const float3 d = rgba8_to_float3(0xFF3300FFu);
    EXPECT_EQ(d.x, 1.0f);
    EXPECT_FLOAT_EQ(d.z, 0x33 / 255.0f);
}

TEST(VertexPacking, NearlyEqual) {
    // eps is 2^-23, so a difference of 1e-7 falls inside it and 2e-7 outside. A difference equal
    // to the tolerance, 0.5 in the float4 case, still counts as equal. NaN is never nearly equal,
    // even with a tolerance of 1.
    const float eps = 1.1920929e-7f;
    EXPECT_TRUE(nearly_equal(0.0f, 1.0e-7f, eps));
    EXPECT_FALSE(nearly_equal(0.0f, 2.0e-7f, eps));
    EXPECT_FALSE(nearly_equal(NAN, NAN, 1.0f));
    EXPECT_FALSE(nearly_equal(float3(0, 0, NAN), float3(0, 0, 0), 1.0f));
    EXPECT_TRUE(nearly_equal(float4(1, 2, 3, 4), float4(1, 2, 3, 4.5f), 0.5f));
    EXPECT_FALSE(nearly_equal(float2(1, 2), float2(1, 2.6f), 0.5f));
}

TEST(VertexPacking, R11G11B10) {
    // Negative values pack as 0. In the 11-bit fields 1.0 is exponent 15 over 6 mantissa bits, so
    // 15 << 6 = 0x3C0. The 10-bit blue field has 5 mantissa bits, so 0.5 is 14 << 5 = 0x1C0.
    const uint32_t packed = float3_to_r11g11b10f(float3(-1.0f, 1.0f, 0.5f));
    EXPECT_EQ(packed & 0x7FFu, 0u);
    EXPECT_EQ((packed >> 11) & 0x7FFu, 0x3C0u);
    EXPECT_EQ(packed >> 22, 0x1C0u);
    const float3 back = r11g11b10f_to_float3(packed);
    EXPECT_EQ(back.x, 0.0f);
    EXPECT_EQ(back.y, 1.0f);
    EXPECT_EQ(back.z, 0.5f);
    // NaN becomes 0; dropped mantissa bits are cut, not rounded.
    EXPECT_EQ(float3_to_r11g11b10f(float3(NAN, 0, 0)), 0u);
    // With 6 mantissa bits the step is 16/1024, so 63/1024 is cut to 48/1024.
    const float3 cut = r11g11b10f_to_float3(float3_to_r11g11b10f(float3(1.0f + 63.0f / 1024.0f, 0, 0)));
    EXPECT_EQ(cut.x, 1.0f + 48.0f / 1024.0f);
}

struct HalfCase {
    uint32_t floatBits;
    uint16_t half;
};

class HalfRounding : public ::testing::TestWithParam<HalfCase> {};

// Texels, voxel harmonics and packed colours round to nearest with ties to even.
TEST_P(HalfRounding, NearestWithTiesToEven) {
    const HalfCase c = GetParam();
    float f;
    // Copies the exact bit pattern into a float, so each case names its input by its bits.
    std::memcpy(&f, &c.floatBits, 4);
    EXPECT_EQ(float_to_half_nearest_even(f), c.half) << std::hex << c.floatBits;
}

INSTANTIATE_TEST_SUITE_P(
    Values, HalfRounding,
    ::testing::Values(HalfCase{0x3F800000u, 0x3C00},  // 1
                      HalfCase{0x3F801000u, 0x3C00},  // 1 + 2^-11: tie, stays even
                      HalfCase{0x3F803000u, 0x3C02},  // 1 + 3 * 2^-11: tie, up to even
                      HalfCase{0x3F801001u, 0x3C01},  // just above the tie
                      HalfCase{0x3F802FFFu, 0x3C01},  // just below the tie of an odd half
                      HalfCase{0xC0000000u, 0xC000},  // -2
                      HalfCase{0x80000000u, 0x8000},  // -0
                      HalfCase{0x477FE000u, 0x7BFF},  // 65504, the largest half
                      HalfCase{0x477FF000u, 0x7C00},  // 65520: the tie rounds to infinity
                      HalfCase{0x7F800000u, 0x7C00},  // infinity
                      HalfCase{0x38800000u, 0x0400},  // 2^-14, the smallest normal
                      HalfCase{0x33800000u, 0x0001},  // 2^-24, the smallest subnormal
                      HalfCase{0x33000000u, 0x0000},  // 2^-25: tie, down to zero
                      HalfCase{0x33C00000u, 0x0002},  // 3 * 2^-25: tie, up to even
                      HalfCase{0x387FC000u, 0x03FF},  // the largest subnormal
                      HalfCase{0x387FE000u, 0x0400}));  // a tie that carries into the exponent

TEST(VertexPacking, HalfNaNStaysNaN) {
    // Only the NaN class is fixed: the exponent bits are all set and the mantissa is nonzero. The
    // sign and payload are left free.
    const uint16_t h = float_to_half_nearest_even(NAN);
    EXPECT_EQ(h & 0x7C00, 0x7C00);
    EXPECT_NE(h & 0x3FF, 0);
}

}  // namespace
}  // namespace qel
