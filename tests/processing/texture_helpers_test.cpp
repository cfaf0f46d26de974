/*
 * Tests the texture processing helpers: packing AO, roughness and metalness maps into one RGBA8
 * texture, cube-face directions and the long-lat to six-face conversion, sampler descriptors
 * parsed from names, string splitting, 2 x 2 mip averages and the sRGB transfer functions.
 * Textures come from make_rgba8 on the system allocator and go back through free_texture. Size
 * refusals are checked both through the returned result and by an output record still at its fresh
 * values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/math/half.h"
#include "core/memory_globals.h"
#include "processing/color_space.h"
#include "processing/sampler_names.h"
#include "processing/texture_helpers.h"
#include "processing/vertex_packing.h"
#include "support/recording_logger.h"

namespace qel {
namespace {

// Null, with the failure recorded, when the texture could not be made.
TextureAsset* make_rgba8(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    Allocator* a = memory_globals::system_allocator();
    TextureAsset* t = a->make_new<TextureAsset>(a);
    // Only R, G and B are written below; alpha is not set here.
    if (!t || !t->bytes.resize(w * h * 4)) {
        ADD_FAILURE() << "no memory for a " << w << " x " << h << " texture";
        // A texture that was made but could not be sized is deleted before null is returned.
        if (t) a->make_delete(t);
        return nullptr;
    }
    t->format = ETextureFormat::RGBA8;
    t->dimension = ETextureDimension::Tex2D;
    t->width = w;
    t->height = h;
    t->depthOrLayers = t->mips = 1;
    for (uint32_t i = 0; i < w * h; ++i) {
        t->bytes[4 * i] = r;
        t->bytes[4 * i + 1] = g;
        t->bytes[4 * i + 2] = b;
    }
    return t;
}

void free_texture(TextureAsset* t) {
    // Deletes through the allocator field of the texture, which make_rgba8 set from the allocator
    // that made it.
    if (t) t->allocator->make_delete(t);
}

TEST(ArmPacking, LargestSizeNearestReadsAndFallbacks) {
    TextureAsset* ao = make_rgba8(512, 512, 0, 0, 0);
    TextureAsset* rough = make_rgba8(1024, 256, 0, 0, 0);
    ASSERT_TRUE(ao && rough);
    // Mark the texels that output texel (1023, 511) must read.
    ao->bytes[(511 * 512 + 511) * 4] = 11;
    rough->bytes[(255 * 1024 + 1023) * 4 + 1] = 22;
    for (bool flag : {true, false}) {
        // The fourth field sets blue where no metalness map is given: 255 when true, 0 when false.
        ArmCombinData data{ao, rough, nullptr, flag};
        TextureAsset out(memory_globals::system_allocator());
        EXPECT_EQ(combine_arm_textures(&data, &out), EAssetResult::Success);
        // The output takes the largest width (1024, from roughness) and the largest height (512,
        // from AO) among the given maps.
        EXPECT_EQ(out.width, 1024u);
        EXPECT_EQ(out.height, 512u);
        EXPECT_EQ(out.format, ETextureFormat::RGBA8);
        EXPECT_EQ(out.dimension, ETextureDimension::Tex2D);
        const uint8_t* last = out.bytes.data() + (511 * 1024 + 1023) * 4;
        // Red comes from the AO map's red, green from the roughness map's green, and alpha is
        // always 255.
        EXPECT_EQ(last[0], 11);
        EXPECT_EQ(last[1], 22);
        EXPECT_EQ(last[2], flag ? 255 : 0);
        EXPECT_EQ(last[3], 255);
        // Byte 2 of texel 0 shows the metalness fill covers every texel, not only the marked one.
        EXPECT_EQ(out.bytes[2], flag ? 255 : 0);
    }
    free_texture(ao);
    free_texture(rough);
}

TEST(ArmPacking, NoMapsNullDataAndWrongFormats) {
    ArmCombinData none{nullptr, nullptr, nullptr, true};
    TextureAsset out(memory_globals::system_allocator());
    // With no maps at all the output is a single texel, all four channels 255 when the fill flag
    // is true.
    combine_arm_textures(&none, &out);
    ASSERT_EQ(out.bytes.size(), 4u);
    EXPECT_EQ(out.bytes[0], 255);
    EXPECT_EQ(out.bytes[1], 255);
    EXPECT_EQ(out.bytes[2], 255);
    EXPECT_EQ(out.bytes[3], 255);

    test::ScopedRecordingLogger log;
    TextureAsset other(memory_globals::system_allocator());
    // A null descriptor is logged but still returns Success.
    EXPECT_EQ(combine_arm_textures(nullptr, &other), EAssetResult::Success);
    EXPECT_TRUE(log->contains("NULL ArmCombinData pointer"));

    TextureAsset* metal = make_rgba8(2, 2, 0, 0, 77);
    ASSERT_NE(metal, nullptr);
    metal->format = ETextureFormat::RGBA8_SRGB;
    // The sRGB metalness map is refused with a log line; with the flag false, blue is then 0.
    ArmCombinData wrong{nullptr, nullptr, metal, false};
    TextureAsset out2(memory_globals::system_allocator());
    combine_arm_textures(&wrong, &out2);
    EXPECT_TRUE(log->contains("Metalness texture is not in RGBA8 format"));
    EXPECT_EQ(out2.bytes[2], 0);  // the refused map is not read
    free_texture(metal);
}

// Width and height come from different maps: their product must not wrap the
// 32-bit byte count (32768 x 32768 x 4 wraps to 0).
TEST(ArmPacking, SizeBeyondTheTextureByteCountIsRefused) {
    struct Case {
        uint32_t aoW, aoH, roughW, roughH, metalW, metalH;
    };
    // A zero width leaves that map out. 65536 x 16384 x 4 is also exactly 2^32, and 40000 x 30000
    // x 4 = 4.8 billion lies above 2^32 without being a multiple of it.
    const Case cases[] = {
        {32768, 1, 1, 32768, 0, 0},
        {0, 0, 65536, 1, 1, 16384},
        {40000, 1, 0, 0, 1, 30000},
    };
    for (const Case& c : cases) {
        TextureAsset* ao = c.aoW ? make_rgba8(c.aoW, c.aoH, 1, 0, 0) : nullptr;
        TextureAsset* rough = c.roughW ? make_rgba8(c.roughW, c.roughH, 0, 2, 0) : nullptr;
        TextureAsset* metal = c.metalW ? make_rgba8(c.metalW, c.metalH, 0, 0, 3) : nullptr;
        ArmCombinData data{ao, rough, metal, true};
        TextureAsset out(memory_globals::system_allocator());
        test::ScopedRecordingLogger log;
        // The refusal is InvalidData and comes before anything is written to out: no bytes, width
        // 0 and format None.
        EXPECT_EQ(combine_arm_textures(&data, &out), EAssetResult::InvalidData) << c.aoW << " " << c.roughW;
        EXPECT_TRUE(log->contains("too large"));
        EXPECT_EQ(out.bytes.size(), 0u);
        EXPECT_EQ(out.width, 0u);
        EXPECT_EQ(out.format, ETextureFormat::None);
        free_texture(ao);
        free_texture(rough);
        free_texture(metal);
    }
}

TEST(CubeFaces, DirectionsAndLongLatCoordinates) {
    auto near2 = [](float2 a, float2 b) {
        EXPECT_NEAR(a.x, b.x, 1e-6f);
        EXPECT_NEAR(a.y, b.y, 1e-6f);
    };
    // At the equator v = 0.5, +Z maps to u = 0.75 and +X to u = 0.5; a non-unit +Y still maps to v
    // = 1, so the direction need not be normalised.
    near2(direction_to_longlat_uv(float3(0, 0, 1)), float2(0.75f, 0.5f));
    near2(direction_to_longlat_uv(float3(1, 0, 0)), float2(0.5f, 0.5f));
    EXPECT_NEAR(direction_to_longlat_uv(float3(0, 2, 0)).y, 1.0f, 1e-6f);
    // Layers in the order -Z, +Z, -Y, +Y, +X, -X.
    const float3 centres[6] = {float3(0, 0, -1), float3(0, 0, 1), float3(0, -1, 0),
                               float3(0, 1, 0),  float3(1, 0, 0), float3(-1, 0, 0)};
    for (uint32_t f = 0; f < 6; ++f) {
        // uv (0.5, 0.5) is the face centre, which must point along the face's axis.
        const float3 c = cube_face_direction(f, float2(0.5f, 0.5f));
        EXPECT_NEAR(c.x, centres[f].x, 1e-6f) << f;
        EXPECT_NEAR(c.y, centres[f].y, 1e-6f) << f;
        EXPECT_NEAR(c.z, centres[f].z, 1e-6f) << f;
    }
    // Increasing v moves every side face towards +Y.
    for (uint32_t f : {0u, 1u, 4u, 5u}) EXPECT_GT(cube_face_direction(f, float2(0.5f, 0.9f)).y, 0.0f) << f;
    // Corner (0, 0) of the -Z face points at x = 1 and z = -1 before normalising, giving 1 /
    // sqrt(3) = 0.57735 in each.
    const float3 corner = cube_face_direction(0, float2(0.0f, 0.0f));
    EXPECT_NEAR(corner.x, 0.57735026f, 1e-6f);
    EXPECT_NEAR(corner.z, -0.57735026f, 1e-6f);
}

TEST(CubeFaces, LongLatConversionSizesAndContent) {
    Allocator* a = memory_globals::system_allocator();
    TextureAsset src(a);
    src.format = ETextureFormat::RGBA16_Float;
    src.dimension = ETextureDimension::Tex2D;
    src.width = 64;
    src.height = 32;
    src.depthOrLayers = src.mips = 1;
    ASSERT_TRUE(src.bytes.resize(64 * 32 * 8));
    // Each texel holds its row: the cube texel's value tells its elevation.
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 64; ++x) src.store(float4(float(y), 0, 0, 1), x, y, 0);
    TextureAsset out(a);
    // The 64 x 32 source gives six 32 x 32 faces in the source's format, marked TexCube, at 8
    // bytes a texel for RGBA16_Float.
    ASSERT_EQ(cubemap_longlat_to_face_array(src, out), EAssetResult::Success);
    EXPECT_EQ(out.width, 32u);
    EXPECT_EQ(out.height, 32u);
    EXPECT_EQ(out.depthOrLayers, 6u);
    EXPECT_EQ(out.dimension, ETextureDimension::TexCube);
    EXPECT_EQ(out.format, ETextureFormat::RGBA16_Float);
    EXPECT_EQ(out.bytes.size(), 32u * 32u * 6u * 8u);
    // Face 3 (+Y) looks at the top rows, face 2 (-Y) at the bottom ones, the
    // side faces at the middle.
    EXPECT_GT(out.load_f4(16, 16, 3).x, 29.0f);
    EXPECT_LT(out.load_f4(16, 16, 2).x, 2.0f);
    // Face 4 is +X; its centre looks at the horizon, the middle of rows 0..31, about 15.5.
    EXPECT_NEAR(out.load_f4(16, 16, 4).x, 15.5f, 0.6f);

    test::ScopedRecordingLogger log;
    TextureAsset plain(a);
    plain.format = ETextureFormat::RGBA8;
    plain.width = 4;
    TextureAsset untouched(a);
    // RGBA8 is not among the accepted formats, and the refusal leaves out at its fresh values.
    EXPECT_EQ(cubemap_longlat_to_face_array(plain, untouched), EAssetResult::InvalidData);
    EXPECT_TRUE(log->contains("cubemap_longlat_to_face_array Only support RGBA8_SRGB RGBA16_Float RGBA32_Float Textures."));
    EXPECT_EQ(untouched.width, 0u);
}

// Six faces of n x n texels must fit the 32-bit byte count: n = 8192 at 16 bytes
// a texel needs 6 GiB (and 32768 wraps the 32-bit product to 0).
TEST(CubeFaces, FacesBeyondTheTextureByteCountAreRefused) {
    Allocator* a = memory_globals::system_allocator();
    // Both sources are 2:1 and have no texel bytes at all, so the size check must refuse them
    // before any texel is read.
    for (uint32_t width : {16384u, 65536u}) {
        TextureAsset src(a);
        src.format = ETextureFormat::RGBA32_Float;
        src.dimension = ETextureDimension::Tex2D;
        src.width = width;
        src.height = width / 2;
        src.depthOrLayers = src.mips = 1;
        TextureAsset out(a);
        test::ScopedRecordingLogger log;
        EXPECT_EQ(cubemap_longlat_to_face_array(src, out), EAssetResult::InvalidData) << width;
        EXPECT_TRUE(log->contains("too large"));
        EXPECT_EQ(out.width, 0u);
        EXPECT_EQ(out.bytes.size(), 0u);
    }
}

// One expected parse of a sampler name; warns tells whether an unknown-keyword warning must
// appear.
struct SamplerCase {
    const char* name;
    ESamplerFilter filter;
    ESamplerAddressMode address;
    uint8_t anisotropy;
    bool warns;
};

class SamplerNames : public ::testing::TestWithParam<SamplerCase> {};

TEST_P(SamplerNames, Parse) {
    const SamplerCase c = GetParam();
    test::ScopedRecordingLogger log;
    SamplerDesc d;
    // maxLod is set to 3 first to show the parse resets it to 15 instead of keeping the caller's
    // value.
    d.maxLod = 3;
    ASSERT_TRUE(sampler_desc_from_name(c.name, &d));
    EXPECT_EQ(d.filter, c.filter);
    EXPECT_EQ(d.addressU, c.address);
    EXPECT_EQ(d.addressV, c.address);
    EXPECT_EQ(d.addressW, c.address);
    EXPECT_EQ(d.maxAnisotropy, c.anisotropy);
    EXPECT_EQ(d.minLod, 0);
    EXPECT_EQ(d.maxLod, 15);
    EXPECT_EQ(d.borderColor.w, 1.0f);
    EXPECT_EQ(log->contains("Unknown sampler keyword"), c.warns);
}

// Keywords are split on '_' and matched case-sensitively, so 'Clamp' warns. Later keywords
// override earlier ones: 'clamp_mirror' ends as Mirror, and anisoN turns 'point' into Anisotropic
// with anisotropy N. An empty token ends the split, so in 'linear__clamp' clamp is never seen and
// Wrap stays. 'default' and 'sampler' pass silently; defaults are Linear, Wrap and anisotropy 1.
INSTANTIATE_TEST_SUITE_P(
    Keywords, SamplerNames,
    ::testing::Values(SamplerCase{"linear_clamp_sampler", ESamplerFilter::Linear, ESamplerAddressMode::Clamp, 1, false},
                      SamplerCase{"nearest_repeat", ESamplerFilter::Point, ESamplerAddressMode::Wrap, 1, false},
                      SamplerCase{"aniso16_mirror-once", ESamplerFilter::Anisotropic, ESamplerAddressMode::MirrorOnce, 16, false},
                      SamplerCase{"point_border_aniso4", ESamplerFilter::Anisotropic, ESamplerAddressMode::Border, 4, false},
                      SamplerCase{"linear__clamp", ESamplerFilter::Linear, ESamplerAddressMode::Wrap, 1, false},
                      SamplerCase{"clamp_mirror", ESamplerFilter::Linear, ESamplerAddressMode::Mirror, 1, false},
                      SamplerCase{"bilinear", ESamplerFilter::Linear, ESamplerAddressMode::Wrap, 1, true},
                      SamplerCase{"Clamp", ESamplerFilter::Linear, ESamplerAddressMode::Wrap, 1, true},
                      SamplerCase{"default_sampler", ESamplerFilter::Linear, ESamplerAddressMode::Wrap, 1, false}));

TEST(SamplerNames, UnknownKeywordWarningText) {
    test::ScopedRecordingLogger log;
    SamplerDesc d;
    ASSERT_TRUE(sampler_desc_from_name("bilinear", &d));
    // An unknown keyword gives exactly one line, a warning tagged with the factory name.
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ(log->lines[0].text, "Unknown sampler keyword bilinear.");
    EXPECT_EQ(log->lines[0].tag, "Sampler Factory");
    EXPECT_EQ(log->lines[0].level, LOG_WARNING);
}

TEST(SplitString, EmptyTokenEndsTheSplit) {
    Vector<String> out(memory_globals::system_allocator());
    ASSERT_TRUE(split_string("a_bc_d", "_", out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_STREQ(out[1].c_str(), "bc");
    out.clear();
    // A leading delimiter makes the first token empty, which ends the split before any token is
    // kept.
    ASSERT_TRUE(split_string("_a_b", "_", out));
    EXPECT_EQ(out.size(), 0u);
    // The delimiter may be several characters long.
    ASSERT_TRUE(split_string("x::y", "::", out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_STREQ(out[1].c_str(), "y");
    String head(memory_globals::system_allocator()), tail(memory_globals::system_allocator());
    // Without the delimiter, the whole input goes to head, tail is empty, and the call still
    // succeeds.
    ASSERT_TRUE(split_at_first("none", "_", head, tail));
    EXPECT_STREQ(head.c_str(), "none");
    EXPECT_STREQ(tail.c_str(), "");
}

TEST(MipAverages, PlainAndSrgb) {
    // Each 8-bit channel is averaged on its own and truncated: (1 + 2 + 2 + 2) / 4 = 1.75 gives 1.
    EXPECT_EQ(average_rgba8(1, 2, 2, 2), 1u);
    // Four 0xFF channels do not carry into their neighbours.
    EXPECT_EQ(average_rgba8(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFFu);
    // The second byte averages (4 + 4 + 4 + 3) / 4 = 3.75, truncated to 3.
    EXPECT_EQ(average_rgba8(0x0400, 0x0400, 0x0400, 0x0300), 0x0300u);
    const uint32_t black = 0x00000000u, white = 0xFFFFFFFFu;
    // The sRGB average goes through linear: black and white average to linear 0.5, which encodes
    // as 188. Alpha is averaged plainly, (0 + 0 + 255 + 255) / 4 = 127.5, and stored as 128.
    const uint32_t avg = average_rgba8_srgb(black, black, white, white);
    EXPECT_EQ(avg & 0xFF, 188u);
    EXPECT_EQ((avg >> 8) & 0xFF, 188u);
    EXPECT_EQ((avg >> 16) & 0xFF, 188u);
    EXPECT_EQ(avg >> 24, 128u);
}

TEST(ColorSpace, TransferFunctions) {
    // 0.0031308 is the sRGB breakpoint, where the linear segment meets the power segment near
    // 0.0405.
    EXPECT_NEAR(linear_to_srgb(0.0031308f), 0.04046f, 1e-5f);
    // Linear 1 lands one float step below 1, yet still converts to 255.
    EXPECT_EQ(linear_to_srgb(1.0f), 0.99999994f);
    EXPECT_EQ(float4_to_rgba8(float4(linear_to_srgb(1.0f), 0, 0, 0)) & 0xFF, 255u);
    EXPECT_NEAR(srgb_to_linear(0.04045f), 0.0031308f, 1e-7f);
    EXPECT_EQ(srgb_to_linear(1.0f), 1.0f);
    const float4 c = linear_to_srgb(float4(1, 1, 1, 0.25f));
    // Alpha passes through the four-channel form unchanged.
    EXPECT_EQ(c.w, 0.25f);
    const float3 d = srgb_to_linear(float3(0.5f, 0.5f, 0.5f));
    // sRGB 0.5 is about 0.214 linear.
    EXPECT_NEAR(d.x, 0.21404f, 1e-5f);
}

}  // namespace
}  // namespace qel
