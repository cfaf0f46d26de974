/*
 * Tests the RGBA8 mip generator against a level-by-level reference built inside the test.
 * fill_rgba8 turns a TextureAsset into a single-level 2D texture of seeded random bytes, and
 * reference_chain builds the expected chain from those bytes. Each test then compares the output
 * of generate_rgba8_mips with that chain. Other tests check that sRGB textures are averaged in
 * linear light, that refused inputs keep their bytes and mip count, and that a capped allocator
 * decides whether the chain is made. The reference must be taken after filling and before
 * generation, because it reads the texture's single-level bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/memory_globals.h"
#include "processing/texture_helpers.h"
#include "processing/texture_mips.h"
#include "support/capped_allocator.h"

namespace qel {
namespace {

// Sets every header field that a refused case may later spoil, and sizes bytes to w * h * 4, four
// bytes per RGBA8 texel. A given seed always gives the same bytes, so a second texture can
// recreate the same top level. A failed ASSERT_TRUE here returns only from this helper.
void fill_rgba8(TextureAsset& t, ETextureFormat format, uint32_t w, uint32_t h, uint32_t seed) {
    t.format = format;
    t.dimension = ETextureDimension::Tex2D;
    t.width = w;
    t.height = h;
    t.depthOrLayers = 1;
    t.mips = 1;
    ASSERT_TRUE(t.bytes.resize(w * h * 4));
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < t.bytes.size(); ++i) t.bytes[i] = static_cast<uint8_t>(rng());
}

// The chain built level by level on plain vectors, with the same clamped 2 x 2 reads.
std::vector<uint8_t> reference_chain(const TextureAsset& t) {
    // The chain starts with the unchanged top level, and each smaller level is appended after it
    // in order.
    std::vector<uint8_t> chain(t.bytes.data(), t.bytes.data() + t.bytes.size());
    // Each texel is held as one uint32_t, copied raw from four bytes, so the averaging functions
    // receive packed RGBA8 values.
    std::vector<uint32_t> level(t.width * t.height);
    std::memcpy(level.data(), t.bytes.data(), t.bytes.size());
    uint32_t W = t.width, H = t.height;
    // Halves each side until both reach 1, and a side of 1 stays 1. For 5 x 3 the levels are 2 x 1
    // and then 1 x 1.
    while (W > 1 || H > 1) {
        const uint32_t w = std::max(1u, W / 2), h = std::max(1u, H / 2);
        std::vector<uint32_t> next(w * h);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                // Reads past the last column or row clamp to it. For 5 x 3 down to 2 x 1, x = 1
                // reads columns 2 and 3, and y = 0 reads rows 0 and 1. For 2 x 1 down to 1 x 1,
                // row 1 clamps to row 0.
                auto at = [&](uint32_t sx, uint32_t sy) { return level[std::min(sy, H - 1) * W + std::min(sx, W - 1)]; };
                const uint32_t a = at(2 * x, 2 * y), b = at(2 * x + 1, 2 * y), c = at(2 * x, 2 * y + 1),
                               d = at(2 * x + 1, 2 * y + 1);
                // The reference matches the generator only if both pick the sRGB average for
                // RGBA8_SRGB and the plain average otherwise.
                next[y * w + x] = t.format == ETextureFormat::RGBA8_SRGB ? average_rgba8_srgb(a, b, c, d)
                                                                         : average_rgba8(a, b, c, d);
            }
        }
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(next.data());
        chain.insert(chain.end(), bytes, bytes + next.size() * 4);
        // The new level becomes the source of the next pass, and W and H take its size.
        level.swap(next);
        W = w;
        H = h;
    }
    return chain;
}

// mips is the expected level count, and bytes is the whole chain's size in bytes.
struct ChainCase {
    uint32_t width, height;
    ETextureFormat format;
    uint32_t mips;
    uint32_t bytes;
};

TEST(RgbaMips, ChainSizesAndTexelsMatchTheLevelByLevelReference) {
    // The sizes are texel counts times four. For example, 4 x 4 gives (16 + 4 + 1) * 4 = 84, and
    // 256 x 128 gives nine levels down to 1 x 1.
    const ChainCase cases[] = {
        {4, 4, ETextureFormat::RGBA8, 3, 84},
        {5, 3, ETextureFormat::RGBA8, 3, (15 + 2 + 1) * 4},  // the 2 x 1 level clamps both rows to row 0
        {256, 128, ETextureFormat::RGBA8, 9, (32768 + 8192 + 2048 + 512 + 128 + 32 + 8 + 2 + 1) * 4},
        {7, 2, ETextureFormat::RGBA8_SRGB, 3, (14 + 3 + 1) * 4},
        {2, 33, ETextureFormat::RGBA8_SRGB, 6, (66 + 16 + 8 + 4 + 2 + 1) * 4},
        // Levels large enough to be split over threads, in uneven row counts.
        {515, 301, ETextureFormat::RGBA8_SRGB, 10, 825184},
        {1030, 40, ETextureFormat::RGBA8, 11, 219604},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        TextureAsset t(memory_globals::system_allocator());
        // The seed is derived from the size, so each case gets different texels.
        fill_rgba8(t, c.format, c.width, c.height, c.width * 131 + c.height);
        // Built before generation, while bytes still hold only the top level.
        const std::vector<uint8_t> expected = reference_chain(t);
        ASSERT_TRUE(generate_rgba8_mips(t));
        EXPECT_EQ(t.mips, c.mips);
        EXPECT_EQ(t.mips, full_mip_count(c.width, c.height));
        ASSERT_EQ(t.bytes.size(), c.bytes);
        ASSERT_EQ(expected.size(), c.bytes);
        EXPECT_EQ(std::memcmp(t.bytes.data(), expected.data(), c.bytes), 0);
        EXPECT_EQ(t.format, c.format);
    }
}

TEST(RgbaMips, SrgbAveragesInLinearLight) {
    // Black and white in a 2 x 2 check: the linear mean is 0.5, which sRGB stores as 188, not 127.
    for (ETextureFormat format : {ETextureFormat::RGBA8, ETextureFormat::RGBA8_SRGB}) {
        TextureAsset t(memory_globals::system_allocator());
        fill_rgba8(t, format, 2, 2, 0);
        // The texels are black, white, white and black, all with alpha 255. The single level-1
        // texel follows them at byte offset 16.
        const uint8_t texels[16] = {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255};
        std::memcpy(t.bytes.data(), texels, 16);
        ASSERT_TRUE(generate_rgba8_mips(t));
        const uint8_t* top = t.bytes.data() + 16;
        EXPECT_EQ(top[0], format == ETextureFormat::RGBA8_SRGB ? 188 : 127);
        EXPECT_EQ(top[3], 255);
    }
}

TEST(RgbaMips, RefusedTexturesStayUnchanged) {
    // Each case starts from a valid 8 x 8 RGBA8 texture and spoils one property, and the generator
    // must then refuse it.
    struct Refused {
        const char* what;
        void (*spoil)(TextureAsset&);
    };
    // Refused cases are 1 x 16, 16 x 1, a float format, an existing chain, a cube, and a byte
    // count four short of or four beyond width * height * 4.
    const Refused cases[] = {
        {"1 x 16", [](TextureAsset& t) { fill_rgba8(t, ETextureFormat::RGBA8, 1, 16, 1); }},
        {"16 x 1", [](TextureAsset& t) { fill_rgba8(t, ETextureFormat::RGBA8, 16, 1, 1); }},
        {"float", [](TextureAsset& t) { t.format = ETextureFormat::RGBA32_Float; }},
        {"two mips already", [](TextureAsset& t) { t.mips = 2; }},
        {"cube", [](TextureAsset& t) { t.dimension = ETextureDimension::TexCube; }},
        {"bytes short of the level", [](TextureAsset& t) { t.bytes.shrink(t.bytes.size() - 4); }},
        {"bytes beyond the level", [](TextureAsset& t) { ASSERT_TRUE(t.bytes.resize(t.bytes.size() + 4)); }},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        TextureAsset t(memory_globals::system_allocator());
        fill_rgba8(t, ETextureFormat::RGBA8, 8, 8, 7);
        // Runs after the valid fill, so the size cases refill the texture completely while the
        // others change a single field.
        c.spoil(t);
        // The snapshot is taken after spoiling, so the comparison shows that a refusal writes
        // nothing.
        const std::vector<uint8_t> before(t.bytes.data(), t.bytes.data() + t.bytes.size());
        const uint32_t mips = t.mips;
        EXPECT_FALSE(generate_rgba8_mips(t));
        EXPECT_EQ(t.mips, mips);
        ASSERT_EQ(t.bytes.size(), before.size());
        EXPECT_EQ(std::memcmp(t.bytes.data(), before.data(), before.size()), 0);
    }
}

// The chain's block is exactly its size: an allocator that gives no more still
// gets every level, one that gives less leaves the texture as it was.
TEST(RgbaMips, TheChainAsksForExactlyItsSize) {
    // A 64 x 64 texture has seven levels, (4096 + 1024 + 256 + 64 + 16 + 4 + 1) * 4 = 21844 bytes.
    const uint64_t chain = (64 * 64 + 32 * 32 + 16 * 16 + 8 * 8 + 4 * 4 + 2 * 2 + 1) * 4;
    // The first cap lets exactly the chain's size through, and the second falls one byte short.
    for (const uint64_t cap : {chain, chain - 1}) {
        SCOPED_TRACE(cap);
        test::CappedAllocator capped(cap);
        TextureAsset t(&capped);
        fill_rgba8(t, ETextureFormat::RGBA8, 64, 64, 5);
        const std::vector<uint8_t> level(t.bytes.data(), t.bytes.data() + t.bytes.size());
        const bool made = generate_rgba8_mips(t);
        EXPECT_EQ(made, cap == chain);
        if (made) {
            EXPECT_EQ(t.mips, 7u);
            TextureAsset top(memory_globals::system_allocator());
            // t's bytes now hold the whole chain, so a texture with the same seed recreates the
            // top level for the reference.
            fill_rgba8(top, ETextureFormat::RGBA8, 64, 64, 5);
            const std::vector<uint8_t> expected = reference_chain(top);
            ASSERT_EQ(t.bytes.size(), expected.size());
            EXPECT_EQ(std::memcmp(t.bytes.data(), expected.data(), expected.size()), 0);
        } else {
            // On refusal the texture keeps its single level and its original bytes.
            EXPECT_EQ(t.mips, 1u);
            ASSERT_EQ(t.bytes.size(), level.size());
            EXPECT_EQ(std::memcmp(t.bytes.data(), level.data(), level.size()), 0);
        }
    }
}

}  // namespace
}  // namespace qel
