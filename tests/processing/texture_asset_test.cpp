/*
 * Checks TextureAsset on its own: a fresh record, per-format texel stores and loads (8-bit, sRGB,
 * half and float), layer addressing with its bounds assertion, bilinear sampling with wrap and
 * with clamp, and the serialised record with its writers and readers. The Texture wrapper builds a
 * 2D record with one mip and sized bytes, so each test can address texels at once. Tests that
 * expect an assertion open a ScopedRecordingLogger and look for the asserted expression text among
 * the captured lines.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/math/half.h"
#include "core/memory_globals.h"
#include "processing/texture_asset.h"
#include "support/recording_logger.h"

namespace qel {
namespace {

// Owns a 2D, single-mip TextureAsset on the system allocator whose byte vector is already sized
// for its format, so a test can store and load texels without more setup.
struct Texture {
    explicit Texture(ETextureFormat format, uint32_t w, uint32_t h, uint32_t layers = 1)
        : t(memory_globals::system_allocator()) {
        t.format = format;
        t.dimension = ETextureDimension::Tex2D;
        t.width = w;
        t.height = h;
        t.depthOrLayers = layers;
        t.mips = 1;
        // The byte count is w * h * layers * bytes per texel, so the format must be set before
        // this resize; a failed resize is reported as a test failure and the texture is left
        // without bytes.
        if (!t.bytes.resize(w * h * layers * t.texture_bytes_per_texel()))
            ADD_FAILURE() << "no memory for a " << w << " x " << h << " x " << layers << " texture";
    }
    TextureAsset t;
};

TEST(TextureAsset, FreshRecordIsEmpty) {
    TextureAsset t(memory_globals::system_allocator());
    EXPECT_EQ(t.format, ETextureFormat::None);
    EXPECT_EQ(t.dimension, ETextureDimension::None);
    EXPECT_EQ(t.width + t.height + t.depthOrLayers + t.mips, 0u);
    // Even an empty record serialises to 26 bytes: the fixed part of the record with no texel
    // bytes after it.
    EXPECT_EQ(t.serialized_size(), 26u);
}

TEST(TextureAsset, StoreWrapsBytesAndKeepsFloats) {
    Texture a(ETextureFormat::RGBA8, 2, 2);
    // Texel (1, 1) of a 2 x 2 RGBA8 texture starts at byte (1 * 2 + 1) * 4 = 12. The expected
    // bytes equal value * 255 + 0.5, truncated and wrapped to 8 bits: 1.2 gives 306 -> 50, -0.1
    // gives -25 -> 231, 0.5 gives 128. Out-of-range values wrap rather than clamp.
    a.t.store(float4(1.2f, -0.1f, 0.5f, 1.0f), 1, 1, 0);
    const uint8_t expected[4] = {50, 231, 128, 255};
    EXPECT_EQ(std::memcmp(a.t.bytes.data() + 12, expected, 4), 0);

    Texture f(ETextureFormat::RGBA32_Float, 1, 1);
    f.t.store(float4(1.2f, -0.1f, 0.5f, 1.0f), 0, 0, 0);
    const float4 back = f.t.load_f4(0, 0, 0);
    // Float texels keep the exact values, even outside 0..1 where RGBA8 wrapped them.
    EXPECT_EQ(back.x, 1.2f);
    EXPECT_EQ(back.y, -0.1f);

    Texture h(ETextureFormat::RGBA16_Float, 1, 1);
    h.t.store(float4(0.5f, -2.0f, 1.0f, 0.0f), 0, 0, 0);
    uint16_t halves[4];
    std::memcpy(halves, h.t.bytes.data(), 8);
    // In IEEE half precision 0x3800 is 0.5 and 0xC000 is -2.0.
    EXPECT_EQ(halves[0], 0x3800);
    EXPECT_EQ(halves[1], 0xC000);
    EXPECT_EQ(h.t.load_f4(0, 0, 0).y, -2.0f);
    // Halfway between two halves: the even one, 1 + 2^-11 -> 0x3C00, 1 + 3 * 2^-11 -> 0x3C02.
    h.t.store(float4(1.00048828125f, 1.00146484375f, 0, 0), 0, 0, 0);
    std::memcpy(halves, h.t.bytes.data(), 8);
    EXPECT_EQ(halves[0], 0x3C00);
    EXPECT_EQ(halves[1], 0x3C02);
}

TEST(TextureAsset, SrgbLoadDecodesColourNotAlpha) {
    Texture s(ETextureFormat::RGBA8_SRGB, 1, 1);
    const uint8_t texel[4] = {188, 0, 255, 188};
    std::memcpy(s.t.bytes.data(), texel, 4);
    // Colour 188 decodes through the sRGB curve to about 0.5029 linear, while alpha 188 is only
    // divided by 255.
    const float4 v = s.t.load_f4(0, 0, 0);
    EXPECT_NEAR(v.x, 0.50289f, 1e-4f);
    EXPECT_EQ(v.z, 1.0f);
    EXPECT_FLOAT_EQ(v.w, 188.0f / 255.0f);
    s.t.store(float4(0.5f, 0.0f, 1.0f, 0.5f), 0, 0, 0);
    // Storing encodes the other way: linear 0.5 becomes 188, and alpha 0.5 is stored plainly as
    // 128.
    EXPECT_EQ(s.t.bytes[0], 188);
    EXPECT_EQ(s.t.bytes[3], 128);
}

TEST(TextureAsset, UnsupportedFormatsLogAndTouchNothing) {
    test::ScopedRecordingLogger log;
    TextureAsset t(memory_globals::system_allocator());
    t.format = ETextureFormat::BC3;
    t.width = t.height = 4;
    ASSERT_TRUE(t.bytes.resize(16));
    t.bytes[0] = 7;
    // BC3 has no per-texel path: load returns all zeros and store leaves byte 0 at 7. Each call
    // logs an assertion failure, and the first logged line carries the assertion tag checked
    // below.
    const float4 v = t.load_f4(0, 0, 0);
    EXPECT_EQ(v.x + v.y + v.z + v.w, 0.0f);
    EXPECT_TRUE(log->contains("Texture Asset: Unsupported texture format for load_f4."));
    t.store(float4(1, 1, 1, 1), 0, 0, 0);
    EXPECT_TRUE(log->contains("Texture Asset: Unsupported texture format for store."));
    EXPECT_EQ(t.bytes[0], 7);
    EXPECT_EQ(log->lines[0].tag, "QEL][ASSERT_FAILURE");
}

TEST(TextureAsset, AddressesLayersAndRefusesTexelsPastTheBytes) {
    Texture a(ETextureFormat::RGBA32_Float, 2, 2, 3);
    // RGBA32_Float texels are 16 bytes; texel (1, 0) of layer 2 has index 1 + 0 * 2 + 2 * (2 * 2)
    // = 9, so it starts at byte 144.
    a.t.store(float4(7, 0, 0, 0), 1, 0, 2);
    float stored;
    std::memcpy(&stored, a.t.bytes.data() + (1 + 2 * 2 * 2) * 16, 4);
    EXPECT_EQ(stored, 7.0f);
    test::ScopedRecordingLogger log;
    // Layer 3 lies past the three layers: the byte vector's bounds assertion fires and the load
    // yields zeros instead of reading past the end.
    EXPECT_EQ(a.t.load_f4(0, 0, 3).x, 0.0f);
    EXPECT_TRUE(log->contains("i < mSize"));
}

// A one-row RGBA32 texture whose texel i holds the value i in R.
Texture ramp(uint32_t width, uint32_t height) {
    // R holds x and G holds y, so a sample's R and G tell where horizontally and vertically it
    // blended.
    Texture r(ETextureFormat::RGBA32_Float, width, height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) r.t.store(float4(float(x), float(y), 0, 1), x, y, 0);
    return r;
}

TEST(TextureAsset, BilinearWrapBlendsAcrossTheSeam) {
    Texture r = ramp(4, 4);
    // With 4 rows, v = 0.625 gives 0.625 * 4 - 0.5 = 2, the centre of row 2, so only the
    // horizontal blend varies.
    const float v = 0.625f;  // a texel centre
    // At u = 0 the sample sits half a texel left of texel 0, so wrap blends texel 3 and texel 0
    // equally. u = 0.125 is texel 0's centre, and -0.875 wraps to the same place.
    EXPECT_NEAR(r.t.sample_bilinear_wrap(float2(0.0f, v)).x, 1.5f, 1e-6f);  // half of 3, half of 0
    EXPECT_NEAR(r.t.sample_bilinear_wrap(float2(0.125f, v)).x, 0.0f, 1e-6f);
    EXPECT_NEAR(r.t.sample_bilinear_wrap(float2(-0.875f, v)).x, 0.0f, 1e-6f);
    EXPECT_NEAR(r.t.sample_bilinear_wrap(float2(0.125f, v)).y, 2.0f, 1e-6f);
}

TEST(TextureAsset, BilinearClampKeepsTheOriginInside) {
    Texture r = ramp(8, 2);
    // The expectations keep the blend origin at texel 6 at most, one short of the last texel: near
    // the right edge the sample mixes texels 6 and 7 with weights 0.08 and 0.92, and u = 1 and u =
    // -0.5 both give texel 6 alone.
    EXPECT_NEAR(r.t.sample_bilinear_clamp(float2(0.99f, 0.0f)).x, 6.0f * 0.08f + 7.0f * 0.92f, 1e-4f);
    EXPECT_NEAR(r.t.sample_bilinear_clamp(float2(1.0f, 0.0f)).x, 6.0f, 1e-6f);
    EXPECT_NEAR(r.t.sample_bilinear_clamp(float2(-0.5f, 0.0f)).x, 6.0f, 1e-6f);
    // A single texel stays inside its bytes.
    Texture one = ramp(1, 1);
    test::ScopedRecordingLogger log;
    // With width 1 there is no second texel to blend; an empty log shows that no out-of-range read
    // was asserted.
    EXPECT_EQ(one.t.sample_bilinear_clamp(float2(0.7f, 0.2f)).w, 1.0f);
    EXPECT_EQ(log->size(), 0u);
}

TEST(TextureAsset, PositiveModulo) {
    // Negative inputs map into 0..3 (-1 gives 3), where the built-in % would give -1.
    EXPECT_EQ(positive_modulo(-1, 4), 3);
    EXPECT_EQ(positive_modulo(5, 4), 1);
    EXPECT_EQ(positive_modulo(-8, 4), 0);
}

TEST(TextureAsset, SerialisedFormIsByteExact) {
    Texture a(ETextureFormat::RGBA8, 2, 1);
    for (uint32_t i = 0; i < 8; ++i) a.t.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    // 26 fixed bytes plus 2 x 1 x 4 texel bytes.
    ASSERT_EQ(a.t.serialized_size(), 34u);
    std::vector<uint8_t> block(34, 0xEE);
    uint32_t offset = 0;
    // The buffer is exactly the record's size, and the writer advances offset past everything it
    // wrote.
    EXPECT_TRUE(a.t.write_to_buffer(BinaryBuffer{34, block.data()}, offset));
    EXPECT_EQ(offset, 34u);
    const uint8_t expected[34] = {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x0D, 0, 0, 0, 2, 0, 8, 0, 0, 0,
                                  0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    EXPECT_EQ(std::memcmp(block.data(), expected, 34), 0);

    Vector<uint8_t> appended(memory_globals::system_allocator());
    ASSERT_TRUE(appended.push_back(0x55));
    // Appending puts the same 34 bytes after whatever the array already holds, here the 0x55
    // marker.
    ASSERT_TRUE(a.t.append_to_byte_array(appended));
    ASSERT_EQ(appended.size(), 35u);
    EXPECT_EQ(std::memcmp(appended.data() + 1, expected, 34), 0);

    // Every writer with every reader gives the record back.
    TextureAsset fromBuffer(memory_globals::system_allocator());
    uint32_t readOffset = 0;
    EXPECT_TRUE(fromBuffer.read_from_buffer(BinaryBuffer{34, block.data()}, readOffset));
    TextureAsset fromBytes(memory_globals::system_allocator());
    const uint8_t* cursor = appended.data() + 1;
    // read_from_bytes advances the caller's cursor itself, here to just past the 34 bytes.
    EXPECT_TRUE(fromBytes.read_from_bytes(cursor));
    EXPECT_EQ(cursor, appended.data() + 35);
    for (const TextureAsset* t : {&fromBuffer, &fromBytes}) {
        EXPECT_EQ(t->width, 2u);
        EXPECT_EQ(t->height, 1u);
        EXPECT_EQ(t->format, ETextureFormat::RGBA8);
        EXPECT_EQ(t->dimension, ETextureDimension::Tex2D);
        ASSERT_EQ(t->bytes.size(), 8u);
        EXPECT_EQ(std::memcmp(t->bytes.data(), a.t.bytes.data(), 8), 0);
    }
}

TEST(TextureAsset, BoundChecksStopAtTheBufferEnd) {
    TextureAsset empty(memory_globals::system_allocator());
    std::vector<uint8_t> block(27, 0xEE);
    uint32_t offset = 0;
    {
        test::ScopedRecordingLogger log;
        // Writing the empty record fills all 26 bytes and returns true, yet the zero-length texel
        // write at offset 26 still trips the buffer's bounds assertion; byte 26, outside the
        // buffer, stays 0xEE.
        EXPECT_TRUE(empty.write_to_buffer(BinaryBuffer{26, block.data()}, offset));
        EXPECT_EQ(offset, 26u);
        EXPECT_TRUE(log->contains("offset < mBuff.size && (sizeof(T) * vecSize) <= (mBuff.size - offset)"));
        EXPECT_EQ(block[26], 0xEE);
    }
    {
        // A record claiming more bytes than the buffer holds is not read past its end.
        Texture a(ETextureFormat::RGBA8, 2, 1);
        std::vector<uint8_t> full(34);
        offset = 0;
        a.t.write_to_buffer(BinaryBuffer{34, full.data()}, offset);
        TextureAsset back(memory_globals::system_allocator());
        offset = 0;
        test::ScopedRecordingLogger log;
        // 30 bytes hold the 26-byte fixed part but not the 8 texel bytes, so the read fails and
        // leaves no texel bytes.
        EXPECT_FALSE(back.read_from_buffer(BinaryBuffer{30, full.data()}, offset));
        EXPECT_EQ(back.bytes.size(), 0u);
        offset = 0;
        // With 10 bytes the read already fails on a scalar field of the fixed part, through the
        // single-value bounds assertion.
        EXPECT_FALSE(back.read_from_buffer(BinaryBuffer{10, full.data()}, offset));
        EXPECT_TRUE(log->contains("offset < mBuff.size && sizeof(T) <= (mBuff.size - offset)"));
    }
}

}  // namespace
}  // namespace qel
