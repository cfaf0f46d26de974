/*
 * Lets tinyexr's plane allocations come from one block reserved up front. Each ExrPlaneReservation
 * pushes itself on a per-thread chain when built and restores the outer one when destroyed, so
 * reservations must end in reverse order of creation. exr_malloc hands out the innermost
 * reservation's next plane when the size matches, otherwise uses the C heap and throws
 * std::bad_alloc on failure. exr_free ignores pointers inside that block, which the destructor
 * releases.
 */
#include "processing/exr_planes.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qel {

namespace {

thread_local ExrPlaneReservation* tReservation = nullptr;

// Half planes are 2 bytes a texel; float and uint planes 4.
constexpr int kHalfType = 1;

// 100 half texels take 200 bytes, 100 float ones 400.
uint64_t plane_bytes(uint64_t texels, int type) { return texels * (type == kHalfType ? 2u : 4u); }

// Each plane starts 16-byte aligned, whatever the size of the one before.
uint64_t padded(uint64_t bytes) { return (bytes + 15u) & ~uint64_t(15u); }

}  // namespace

ExrPlaneReservation::ExrPlaneReservation(Allocator* allocator, uint64_t texels, const int* types, int count)
    : mAllocator(allocator), mTexels(texels), mTypes(types), mCount(count), mOuter(tReservation) {
    mBytes = bytes(texels, types, count);
    // With no allocator or zero bytes the block stays null, so held() is false and take always
    // returns null.
    if (mAllocator && mBytes) mBlock = static_cast<uint8_t*>(mAllocator->allocate(mBytes, 16));
    tReservation = this;
}

ExrPlaneReservation::~ExrPlaneReservation() {
    tReservation = mOuter;
    if (mBlock) mAllocator->deallocate(mBlock);
}

uint64_t ExrPlaneReservation::bytes(uint64_t texels, const int* types, int count) {
    uint64_t total = 0;
    for (int c = 0; c < count; ++c) total += padded(plane_bytes(texels, types[c]));
    return total;
}

void* ExrPlaneReservation::take(size_t size) {
    // Planes must be asked for in channel order at their exact size; any other request, or one
    // after the last plane, goes to the heap.
    if (!mBlock || mNext >= mCount || size != plane_bytes(mTexels, mTypes[mNext])) return nullptr;
    void* plane = mBlock + mOffset;
    mOffset += padded(size);
    ++mNext;
    return plane;
}

bool ExrPlaneReservation::owns(const void* pointer) const {
    const uint8_t* p = static_cast<const uint8_t*>(pointer);
    return mBlock && p >= mBlock && p < mBlock + mBytes;
}

void* exr_malloc(size_t size) {
    if (tReservation) {
        if (void* plane = tReservation->take(size)) return plane;
    }
    // A zero request is given one byte, so a null from malloc means only failure.
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

void* exr_calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) throw std::bad_alloc();
    void* block = exr_malloc(count * size);
    std::memset(block, 0, count * size);
    return block;
}

void exr_free(void* pointer) {
    if (tReservation && tReservation->owns(pointer)) return;
    std::free(pointer);
}

}  // namespace qel
