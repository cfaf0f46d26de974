#pragma once
// The 16-byte header in front of each stack and arena block: the offset before
// the block, the distance from the block's start to the user pointer (gap + 16)
// and the block's footprint (size + gap + 16), unsigned 32-bit each; the last
// 4 bytes are not written.
#include <cstdint>

#include "core/bits.h"

namespace qel::offset_block {

inline uint32_t* header(void* user) { return reinterpret_cast<uint32_t*>(static_cast<char*>(user) - 16); }

// Footprint of a block of `size` bytes taken at `base`; `gap` receives the bytes
// left before its header so that the user pointer keeps the alignment.
inline uint64_t footprint(uintptr_t base, uint64_t size, uint32_t alignment, uint64_t& gap) {
    gap = alignment_gap(base + 16u, alignment);
    return size + gap + 16u;
}

// Writes the header of a block taken at `base` when the offset was `offset`;
// returns the user pointer.
inline void* place(uintptr_t base, uint64_t gap, uint64_t footprint, uint32_t offset) {
    void* user = reinterpret_cast<void*>(base + gap + 16u);
    uint32_t* h = header(user);
    h[0] = offset;
    h[1] = static_cast<uint32_t>(gap + 16u);
    h[2] = static_cast<uint32_t>(footprint);
    return user;
}

}  // namespace qel::offset_block
