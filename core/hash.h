#pragma once
// The engine's byte hashes.
#include <cstddef>
#include <cstdint>

namespace qel {

inline constexpr uint64_t kFnv1aOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv1aPrime = 0x100000001b3ull;

// 64-bit FNV-1a with each byte taken as a signed 8-bit value and sign-extended to
// 64 bits before the XOR (ASCII gives the textbook values; 0x80..0xFF do not).
// `length` 0 means up to the NUL. With `lower_case`, 'A'..'Z' are hashed as
// 'a'..'z' and every other byte unchanged. A null text gives 0; an empty one the
// offset basis. This is the StringId hash.
uint64_t fnv1a_64(const char* text, uint64_t length, bool lower_case);

// The same hash over a byte block (signed bytes, no lower-casing); the hash of
// zero bytes is the offset basis.
uint64_t fnv1a_64_bytes(const void* data, size_t length);

// MurmurHash64A (multiplier 0xc6a4a7935bd1e995, shift 47), little-endian blocks,
// trailing bytes taken unsigned.
uint64_t murmur_hash64a(const void* data, int32_t length, uint64_t seed);

// The 32-bit hash the HashMap takes of byte-block keys: the upper 32 bits of
// murmur_hash64a(key, size, 0).
inline uint32_t murmur_hash_upper32(const void* data, int32_t length) {
    return static_cast<uint32_t>(murmur_hash64a(data, length, 0) >> 32);
}

}  // namespace qel
