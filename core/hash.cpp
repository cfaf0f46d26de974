// FNV-1a (signed bytes) and MurmurHash64A.
#include "core/hash.h"

#include <cstring>

namespace qel {

namespace {

inline uint64_t fnv_step(uint64_t h, char c) {
    // Each char goes through int8_t to int64_t, so a byte such as 0xE9 is XORed in as
    // 0xFFFFFFFFFFFFFFE9, touching the upper bits as well.
    h ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
    return h * kFnv1aPrime;
}

// ASCII-only lowering, independent of the C locale.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

uint64_t fnv1a_64(const char* text, uint64_t length, bool lower_case) {
    if (!text) return 0;
    uint64_t h = kFnv1aOffsetBasis;
    if (length == 0) {
        for (const char* p = text; *p; ++p) h = fnv_step(h, lower_case ? ascii_lower(*p) : *p);
    } else {
        for (uint64_t i = 0; i < length; ++i) h = fnv_step(h, lower_case ? ascii_lower(text[i]) : text[i]);
    }
    return h;
}

uint64_t fnv1a_64_bytes(const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    uint64_t h = kFnv1aOffsetBasis;
    for (size_t i = 0; i < length; ++i) h = fnv_step(h, bytes[i]);
    return h;
}

uint64_t murmur_hash64a(const void* data, int32_t length, uint64_t seed) {
    const uint64_t m = 0xc6a4a7935bd1e995ull;
    const int r = 47;
    // A negative length is sign-extended here and mixed into h, but below it processes no blocks
    // and no tail bytes.
    const uint64_t len = static_cast<uint64_t>(static_cast<int64_t>(length));
    uint64_t h = seed ^ (len * m);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const int32_t blocks = length > 0 ? length / 8 : 0;
    for (int32_t i = 0; i < blocks; ++i) {
        uint64_t k = 0;
        // Building k byte by byte gives the same value on any host byte order and needs no aligned
        // access.
        for (int b = 7; b >= 0; --b) k = (k << 8) | bytes[i * 8 + b];  // little-endian read
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const unsigned char* tail = bytes + static_cast<size_t>(blocks) * 8u;
    // length & 7 counts the leftover bytes; for length 13 there is one block and the switch enters
    // at case 5, folding tail[4] down to tail[0].
    switch (length > 0 ? (length & 7) : 0) {
        case 7: h ^= static_cast<uint64_t>(tail[6]) << 48; [[fallthrough]];
        case 6: h ^= static_cast<uint64_t>(tail[5]) << 40; [[fallthrough]];
        case 5: h ^= static_cast<uint64_t>(tail[4]) << 32; [[fallthrough]];
        case 4: h ^= static_cast<uint64_t>(tail[3]) << 24; [[fallthrough]];
        case 3: h ^= static_cast<uint64_t>(tail[2]) << 16; [[fallthrough]];
        case 2: h ^= static_cast<uint64_t>(tail[1]) << 8; [[fallthrough]];
        case 1:
            h ^= static_cast<uint64_t>(tail[0]);
            h *= m;
    }
    // The closing shift-multiply-shift spreads the high bits down and the low bits back up through
    // the multiply.
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

}  // namespace qel
