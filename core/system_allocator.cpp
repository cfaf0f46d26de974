// SystemAllocator on the POSIX aligned heap.
#include "core/system_allocator.h"

#include <cstdlib>
#include <cstring>

#include "core/bits.h"
#include "core/heap_faults.h"
#include "core/log.h"

namespace qel {

namespace {

// Alignment handed to posix_memalign: a power of two, at least 16, so that
// block + H keeps the requested alignment.
uint32_t heap_alignment(uint32_t alignment) {
    // For example, 0 and 24 give 16, 8 gives 16, and 64 gives 64. A power of two of at least 16 is
    // a multiple of sizeof(void*), which posix_memalign requires.
    if (alignment == 0 || !is_power_of_two(alignment)) return 16u;
    return alignment > 16u ? alignment : 16u;
}

void* raw_alloc(uint64_t bytes, uint32_t alignment) {
    // When heap_faults::should_fail returns true for this size, the block is refused as if the
    // heap were exhausted.
    if (heap_faults::should_fail(bytes)) return nullptr;
    void* block = nullptr;
    if (posix_memalign(&block, heap_alignment(alignment), static_cast<size_t>(bytes)) != 0) return nullptr;
    return block;
}

}  // namespace

void* SystemAllocator::allocate(uint64_t size, uint32_t alignment) {
    // A size of 0 returns null and takes no block.
    if (size == 0) return nullptr;
    if (!is_power_of_two(alignment)) QEL_ASSERT_MSG("System allocator: Non power of two alignment not allowed.");
    // H is a power of two of at least the alignment, so block + H stays aligned. For example, with
    // alignment 64, H = 64, the user pointer is block + 64, and word0 is size + 64.
    const uint32_t h = heap_header::header_size(alignment);
    char* block = static_cast<char*>(raw_alloc(size + h, alignment));
    if (!block) return nullptr;
    void* user = block + h;
    heap_header::word0(user) = size + h;
    heap_header::word1(user) = h;
    return user;
}

void* SystemAllocator::reallocate(void* pointer, uint64_t size, uint32_t alignment) {
    if (!is_power_of_two(alignment)) QEL_ASSERT_MSG("System allocator: Non power of two alignment not allowed.");
    // A null pointer turns the call into a plain allocate.
    if (!pointer) return allocate(size, alignment);
    const uint32_t oldH = heap_header::word1(pointer);
    // word0 holds size + H, so taking away the old H gives the old user size.
    const uint64_t oldUser = heap_header::word0(pointer) - oldH;
    const uint32_t h = heap_header::header_size(alignment);
    char* block = static_cast<char*>(raw_alloc(size + h, alignment));
    if (!block) return nullptr;  // the old block stays valid
    void* user = block + h;
    // Only the smaller of the two sizes is copied: shrinking a 100-byte block to 40 copies 40
    // bytes.
    const uint64_t keep = oldUser < size ? oldUser : size;
    if (keep) std::memcpy(user, pointer, static_cast<size_t>(keep));
    // The block that posix_memalign returned starts oldH bytes before the user pointer.
    std::free(static_cast<char*>(pointer) - oldH);
    heap_header::word0(user) = size + h;
    heap_header::word1(user) = h;
    return user;
}

void SystemAllocator::deallocate(void* pointer) {
    if (!pointer) return;
    // The header must come from allocate or reallocate; word1 locates the start of the block.
    std::free(static_cast<char*>(pointer) - heap_header::word1(pointer));
}

// The result includes the header: allocate(100, 16) reports 116.
uint64_t SystemAllocator::allocation_size(void* pointer) { return heap_header::word0(pointer); }

char* heap_header::move_tracked_block(SystemAllocator& system, void* pointer, uint64_t size, uint32_t alignment) {
    const uint32_t oldH = word1(pointer);
    const uint32_t h = header_size(alignment);
    void* oldBlock = static_cast<char*>(pointer) - oldH;
    // With an equal H, the whole system block (tracking header included) is handed to reallocate
    // at size + h, and the caller then rewrites that header.
    if (h == oldH) return static_cast<char*>(system.reallocate(oldBlock, size + h, alignment));
    char* block = static_cast<char*>(system.allocate(size + h, alignment));
    if (!block) return nullptr;
    // word0(oldBlock) is the system's requested size plus its own H, so taking away both headers
    // leaves the user size: for size 100 and alignment 16, 132 - 16 - 16 = 100.
    const uint64_t oldUser = word0(oldBlock) - word1(oldBlock) - oldH;
    const uint64_t keep = oldUser < size ? oldUser : size;
    // The user bytes land at block + h; the tracking header in front of them is still unwritten.
    if (keep) std::memcpy(block + h, pointer, static_cast<size_t>(keep));
    system.deallocate(oldBlock);
    return block;
}

}  // namespace qel
