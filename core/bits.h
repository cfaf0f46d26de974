#pragma once
// Bit utilities. Pure functions, no state, no allocation.
#include <cstdint>

namespace qel {

// (value + alignment - 1) AND (negated alignment); the alignment is a power of two.
constexpr uint32_t align_up(uint32_t value, uint32_t alignment) { return (value + alignment - 1u) & (0u - alignment); }

// 0 counts as a power of two.
constexpr bool is_power_of_two(uint32_t value) { return (value & (value - 1u)) == 0u; }

// Bytes from `address` up to the next multiple of `alignment` (0 counts as 1).
// Alignments are powers of two, so a mask serves; any other value takes the
// remainder, with the same result.
constexpr uint64_t alignment_gap(uint64_t address, uint32_t alignment) {
    const uint64_t a = alignment ? alignment : 1u;
    const uint64_t rem = (a & (a - 1u)) == 0u ? (address & (a - 1u)) : address % a;
    return rem ? a - rem : 0u;
}

// Index of the lowest / highest set bit. The value must not be 0 (0 gives 0 here).
constexpr uint32_t ctz32(uint32_t value) { return value ? static_cast<uint32_t>(__builtin_ctz(value)) : 0u; }
constexpr uint32_t ctz64(uint64_t value) { return value ? static_cast<uint32_t>(__builtin_ctzll(value)) : 0u; }
constexpr uint32_t msb_index32(uint32_t value) { return value ? 31u - static_cast<uint32_t>(__builtin_clz(value)) : 0u; }
constexpr uint32_t msb_index64(uint64_t value) { return value ? 63u - static_cast<uint32_t>(__builtin_clzll(value)) : 0u; }

// 0 for n of 0 or 1; otherwise the number of bits needed to index n values.
constexpr uint32_t ceil_log2(uint32_t n) { return n <= 1u ? 0u : msb_index32(n - 1u) + 1u; }

constexpr uint32_t popcount32(uint32_t value) { return static_cast<uint32_t>(__builtin_popcount(value)); }
constexpr uint32_t popcount64(uint64_t value) { return static_cast<uint32_t>(__builtin_popcountll(value)); }

constexpr uint64_t byte_swap64(uint64_t value) { return __builtin_bswap64(value); }

// The bits of a where the mask is set, of b elsewhere.
constexpr uint32_t bit_select(uint32_t mask, uint32_t a, uint32_t b) { return (mask & a) | (~mask & b); }

// Bit i of the coordinate's low 21 bits moves to bit 3i.
constexpr uint64_t morton_spread_3d(uint32_t coordinate) {
    uint64_t x = coordinate & 0x1FFFFFu;
    x = (x | (x << 32)) & 0x001F00000000FFFFull;
    x = (x | (x << 16)) & 0x001F0000FF0000FFull;
    x = (x | (x << 8)) & 0x100F00F00F00F00Full;
    x = (x | (x << 4)) & 0x10C30C30C30C30C3ull;
    x = (x | (x << 2)) & 0x1249249249249249ull;
    return x;
}

constexpr uint32_t hash_u32(uint32_t x) {
    x *= 1025u;
    x ^= x >> 6;
    x *= 9u;
    x ^= x >> 11;
    x *= 32769u;
    return x;
}

}  // namespace qel
