// Bit utilities, FNV-1a (signed bytes) and MurmurHash64A known values.
#include <gtest/gtest.h>

#include <cstring>

#include "core/bits.h"
#include "core/hash.h"

using namespace qel;

// Values already on a boundary, including 0, stay as they are; 17 at 16 rounds to 32.
TEST(Bits, AlignUp) {
    struct Case { uint32_t v, a, expected; };
    const Case cases[] = {{13, 8, 16}, {16, 8, 16}, {0, 8, 0}, {1, 1, 1}, {17, 16, 32}, {100, 64, 128}, {4096, 4096, 4096}};
    for (const Case& c : cases) EXPECT_EQ(align_up(c.v, c.a), c.expected) << c.v << "," << c.a;
}

// The scratch allocators' gap before a block: a mask for powers of two, the
// remainder for anything else, and alignment 0 taken as 1.
TEST(Bits, AlignmentGap) {
    struct Case { uint64_t address; uint32_t alignment; uint64_t expected; };
    // Worked cases: 13 at 16 needs 3 bytes to reach 16, 7 at 3 needs 2 to reach 9, and 10 at 12
    // needs 2 to reach 12.
    const Case cases[] = {{0, 8, 0},          {1, 8, 7},       {8, 8, 0},          {13, 16, 3},
                          {0x1001, 4096, 4095}, {0x10000000001ull, 64, 63}, {5, 1, 0}, {5, 0, 0},
                          {7, 3, 2},          {9, 3, 0},       {10, 12, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(alignment_gap(c.address, c.alignment), c.expected) << c.address << "," << c.alignment;
}

// is_power_of_two reports 0 as true. ceil_log2 gives the smallest n with 2^n >= v and returns 0
// for both 0 and 1, so 0x80000001 yields 32.
TEST(Bits, PowersOfTwoAndLogs) {
    EXPECT_TRUE(is_power_of_two(0));
    EXPECT_TRUE(is_power_of_two(1));
    EXPECT_TRUE(is_power_of_two(64));
    EXPECT_FALSE(is_power_of_two(12));
    EXPECT_FALSE(is_power_of_two(3));
    const uint32_t in[] = {0, 1, 2, 3, 4, 5, 8, 9, 0x80000000u, 0x80000001u};
    const uint32_t out[] = {0, 0, 1, 2, 2, 3, 3, 4, 31, 32};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ceil_log2(in[i]), out[i]) << in[i];
}

// 0x28 is binary 101000, so its lowest set bit is 3 and its highest is 5. bit_select takes the
// second argument's bits where the mask is 1 and the third's where it is 0, so mask 0xFFFF0000
// yields 0xAAAA5555.
TEST(Bits, ScansAndCounts) {
    EXPECT_EQ(ctz32(1), 0u);
    EXPECT_EQ(ctz32(0x80000000u), 31u);
    EXPECT_EQ(ctz32(0x28u), 3u);
    EXPECT_EQ(ctz64(1ull << 40), 40u);
    EXPECT_EQ(ctz64(~0ull << 63), 63u);
    EXPECT_EQ(msb_index32(1), 0u);
    EXPECT_EQ(msb_index32(0x28u), 5u);
    EXPECT_EQ(msb_index32(0xFFFFFFFFu), 31u);
    EXPECT_EQ(msb_index64(1ull << 50 | 7), 50u);
    EXPECT_EQ(popcount32(0), 0u);
    EXPECT_EQ(popcount32(0xFFFFFFFFu), 32u);
    EXPECT_EQ(popcount32(0x0F0F0001u), 9u);
    EXPECT_EQ(popcount64(~0ull), 64u);
    EXPECT_EQ(byte_swap64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(bit_select(0xFFFF0000u, 0xAAAAAAAAu, 0x55555555u), 0xAAAA5555u);
    EXPECT_EQ(bit_select(0u, 1u, 2u), 2u);
}

TEST(Bits, MortonSpread) {
    // Each input bit i moves to bit 3i, leaving two zero bits between neighbours. For example, 5
    // (bits 0 and 2) becomes bits 0 and 6, and bit 20 lands on bit 60.
    const uint64_t all = morton_spread_3d(0x1FFFFFu);
    EXPECT_EQ(popcount64(all), 21u);
    for (uint32_t i = 0; i < 21; ++i) EXPECT_TRUE(all & (1ull << (3 * i))) << i;
    EXPECT_EQ(all, 0x1249249249249249ull);
    EXPECT_EQ(morton_spread_3d(0xFFFFFFFFu), all);  // bits above the 21st are ignored
    EXPECT_EQ(morton_spread_3d(0), 0ull);
    EXPECT_EQ(morton_spread_3d(1), 1ull);
    EXPECT_EQ(morton_spread_3d(2), 8ull);
    EXPECT_EQ(morton_spread_3d(5), (1ull << 0) | (1ull << 6));
    EXPECT_EQ(morton_spread_3d(1u << 20), 1ull << 60);
}

TEST(Bits, HashU32) {
    struct Case { uint32_t x, expected; };
    // The known outputs pin the mixing exactly, and zero maps to zero.
    const Case cases[] = {{0, 0}, {1, 0x124ea49du}, {2, 0x249dc93bu}, {0xdeadbeefu, 0x6c7328feu}, {0xffffffffu, 0xae65a494u}};
    for (const Case& c : cases) EXPECT_EQ(hash_u32(c.x), c.expected) << c.x;
}

TEST(Hash, Fnv1aKnownValues) {
    struct Case { const char* text; uint64_t length; uint64_t expected; };
    // Length 0 hashes up to the terminator, while length 6 hashes only "foobar". Bytes are taken
    // as signed, so values from 0x80 up sign-extend before the XOR and differ from the textbook
    // result for non-ASCII text.
    const Case cases[] = {
        {"", 0, 0xcbf29ce484222325ull},
        {"a", 0, 0xaf63dc4c8601ec8cull},           // textbook FNV-1a for ASCII
        {"foobar", 0, 0x85944171f73967e8ull},
        {"Hello", 0, 0x63f0bfacf2c00f6bull},
        {"foobarXYZ", 6, 0x85944171f73967e8ull},   // explicit length
        {"\xc3\xa9", 0, 0x080d7307b4cc3001ull},    // signed bytes: not the textbook 0x0ac21707b7181e01
        {"caf\xc3\xa9", 0, 0x481c8e3acef6bb89ull},
    };
    for (const Case& c : cases) EXPECT_EQ(fnv1a_64(c.text, c.length, false), c.expected) << c.text;
    // fnv1a_64 returns 0 for null whatever the length or case flag. fnv1a_64_bytes with null and
    // length 0 returns the offset basis like an empty string, and it also takes bytes as signed.
    EXPECT_EQ(fnv1a_64(nullptr, 0, false), 0ull);
    EXPECT_EQ(fnv1a_64(nullptr, 5, true), 0ull);
    EXPECT_EQ(fnv1a_64_bytes("foobar", 6), 0x85944171f73967e8ull);
    EXPECT_EQ(fnv1a_64_bytes(nullptr, 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64_bytes("\xc3\xa9", 2), 0x080d7307b4cc3001ull);
}

TEST(Hash, Fnv1aLowerCase) {
    // The lower-case flag folds ASCII capitals before hashing, so mixed case matches the
    // lower-case text.
    EXPECT_EQ(fnv1a_64("HeLLo", 0, true), fnv1a_64("hello", 0, false));
    EXPECT_EQ(fnv1a_64("FOOBAR", 0, true), 0x85944171f73967e8ull);
    EXPECT_NE(fnv1a_64("HeLLo", 0, false), fnv1a_64("hello", 0, false));
    // Bytes 0x80..0xFF and non-letters are left unchanged by the lower-casing.
    EXPECT_EQ(fnv1a_64("CAF\xc3\x89", 0, true), fnv1a_64("caf\xc3\x89", 0, false));
    // Folding leaves 0x89 alone, so the flag does not turn the upper-case accented letter into its
    // lower-case byte pair.
    EXPECT_NE(fnv1a_64("caf\xc3\x89", 0, true), fnv1a_64("caf\xc3\xa9", 0, false));
    EXPECT_EQ(fnv1a_64("A_1-[", 0, true), fnv1a_64("a_1-[", 0, false));
}

TEST(Hash, MurmurHash64AKnownValues) {
    struct Case { const char* data; int32_t length; uint64_t seed; uint64_t expected; };
    // Length is a signed 32-bit count, and a nonzero seed changes the result for the same bytes.
    const Case cases[] = {
        {"", 0, 0, 0x0ull},
        {"a", 1, 0, 0x071717d2d36b6b11ull},
        {"abcdefgh", 8, 0, 0xafdb0257ff41aa98ull},     // one whole block, no tail
        {"hello world", 11, 0, 0xd3ba2368a832afceull},  // block + 3-byte tail
        {"The quick brown fox jumps over the lazy dog", 43, 0, 0x5589ca33042a861bull},
        {"hello world", 11, 0x1234, 0x45bdb14ed628cadeull},
        {"\xff\xfe\x80", 3, 0, 0x57f93ca722e123a4ull},  // tail bytes are taken unsigned
    };
    for (const Case& c : cases) EXPECT_EQ(murmur_hash64a(c.data, c.length, c.seed), c.expected) << c.data;
    unsigned char seq[15];
    for (int i = 0; i < 15; ++i) seq[i] = static_cast<unsigned char>(i);
    // Fifteen bytes make one 8-byte block plus a 7-byte tail, the longest tail the block loop can
    // leave.
    EXPECT_EQ(murmur_hash64a(seq, 15, 42), 0x6a3e7cd33fe82894ull);
    // This returns the high half of the seed-0 hash: 0xd3ba2368a832afce gives 0xd3ba2368.
    EXPECT_EQ(murmur_hash_upper32("hello world", 11), 0xd3ba2368u);
}

TEST(Hash, MurmurReadsUnalignedBlocks) {
    // The text starts 3 bytes past an 8-aligned address yet hashes the same, so blocks are read
    // without assuming alignment.
    alignas(8) char buffer[64];
    std::memcpy(buffer + 3, "The quick brown fox jumps over the lazy dog", 43);
    EXPECT_EQ(murmur_hash64a(buffer + 3, 43, 0), 0x5589ca33042a861bull);
}
