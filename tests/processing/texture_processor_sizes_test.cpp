// The texture processor's size rules and its checks of what the GPU wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/memory_globals.h"
#include "processing/texture_processor.h"

namespace qel {
namespace {

TEST(TextureProcessorSizes, ChainAndDistributionLevel) {
    EXPECT_EQ(mip_chain_byte_size(512, 7), 2796032u);
    EXPECT_EQ(mip_chain_byte_size(32, 7), (32u * 32 + 16 * 16 + 8 * 8 + 4 * 4 + 2 * 2 + 1 + 1) * 8);
    struct Case {
        uint32_t width, mips, level;
    };
    for (const Case c : {Case{1024, 11, 3}, Case{64, 7, 0}, Case{2048, 2, 1}, Case{128, 7, 0}, Case{200, 7, 0},
                         Case{4096, 7, 5}})
        EXPECT_EQ(env_map_cdf_level(c.width, c.mips), c.level) << c.width << " " << c.mips;
}

TEST(TextureProcessorSizes, ReadBackChecksRefuseWhatTheGpuDidNotWrite) {
    // Texels as the programs write them: alpha 1.0.
    std::vector<uint16_t> chain(4 * 21, 0);
    for (size_t t = 0; t < 21; ++t) chain[4 * t + 3] = 0x3C00;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(chain.data());
    EXPECT_TRUE(is_written_chain(bytes, chain.size() * 2));
    chain[4 * 20 + 3] = 0xFFFF;  // the read-back marker left in the last texel
    EXPECT_FALSE(is_written_chain(bytes, chain.size() * 2));

    std::vector<uint8_t> table(TextureProcessor::kDistributionBytes, 0);
    uint16_t one = 0x3C00;
    for (uint32_t row = 0; row < 128; ++row) std::memcpy(table.data() + 2 * (row * 128 + 127), &one, 2);
    std::memcpy(table.data() + 2 * (16384 + 127), &one, 2);
    EXPECT_TRUE(is_written_distribution(table.data(), table.size()));
    table[2 * (57 * 128 + 127) + 1] = 0xFF;
    EXPECT_FALSE(is_written_distribution(table.data(), table.size()));
    EXPECT_FALSE(is_written_distribution(table.data(), 100));

    std::vector<uint8_t> sh(54, 0);
    EXPECT_TRUE(is_written_harmonics(sh.data(), sh.size()));
    sh[53] = 0xFF, sh[52] = 0xFF;
    EXPECT_FALSE(is_written_harmonics(sh.data(), sh.size()));
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// The processor's CPU job is the RGBA8 mip chain; a processor needs no device for it.
TEST(TextureProcessorSizes, CpuJobBuildsTheRgba8MipChain) {
    TextureProcessor processor(memory_globals::system_allocator());
    TextureAsset texture(memory_globals::system_allocator());
    texture.format = ETextureFormat::RGBA8;
    texture.dimension = ETextureDimension::Tex2D;
    texture.width = texture.height = 4;
    texture.depthOrLayers = 1;
    texture.mips = 1;
    ASSERT_TRUE(texture.bytes.resize(64));
    for (uint32_t i = 0; i < 64; ++i) texture.bytes[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(processor.generate_mips(texture));
    EXPECT_EQ(texture.mips, 3u);
    EXPECT_EQ(texture.bytes.size(), 84u);
    EXPECT_FALSE(processor.generate_mips(texture));  // already has its chain
}

}  // namespace
}  // namespace qel
