#pragma once
// The aligned heap behind every heap allocator.
//
// Block layout: H = max(16, alignment) header bytes precede the user pointer; the
// last 16 of them hold the block size (requested size + H, 64-bit) and H (32-bit).
#include <cstdint>

#include "core/allocator.h"

namespace qel {

// Header helpers shared by the heap allocators (system, track, track debug).
namespace heap_header {
inline uint32_t header_size(uint32_t alignment) { return alignment > 16u ? alignment : 16u; }
// The 16 bytes just before the user pointer.
inline uint64_t& word0(void* user) { return *reinterpret_cast<uint64_t*>(static_cast<char*>(user) - 16); }
inline uint32_t& word1(void* user) { return *reinterpret_cast<uint32_t*>(static_cast<char*>(user) - 8); }
inline uint32_t& word2(void* user) { return *reinterpret_cast<uint32_t*>(static_cast<char*>(user) - 4); }
}  // namespace heap_header

class SystemAllocator : public Allocator {
public:
    constexpr SystemAllocator() = default;
    ~SystemAllocator() override = default;

    void* allocate(uint64_t size, uint32_t alignment) override;
    // On POSIX there is no aligned realloc: a new block is taken, the user bytes
    // (up to the smaller of the two sizes) are copied and the old block freed.
    void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;
    void deallocate(void* pointer) override;
    // Requested size + H. The pointer must not be null.
    uint64_t allocation_size(void* pointer) override;
};

namespace heap_header {
// Moves a tracked block (a tracking header of its recorded H in front of
// `pointer`, the system block behind it) to a system block of size + H' bytes,
// H' = max(16, alignment), keeping the user bytes up to the smaller size. With
// an unchanged H the whole block moves; otherwise the user bytes are copied.
// Returns the new system block, whose tracking header the caller writes, or null
// with the old block untouched.
char* move_tracked_block(SystemAllocator& system, void* pointer, uint64_t size, uint32_t alignment);
}  // namespace heap_header

}  // namespace qel
