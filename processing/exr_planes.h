#pragma once
// The image planes of an OpenEXR decode, in memory the engine holds before
// tinyexr runs. tinyexr writes through whatever its malloc returns without a
// check, so its allocations come here (tinyexr_impl.cpp): a plane's from the
// reservation, anything else from the C heap, and a request that cannot be met
// throws std::bad_alloc, which the reader catches.
#include <cstddef>
#include <cstdint>

#include "core/allocator.h"

namespace qel {

// One block from the allocator for every channel's plane, texels times the
// size of the channel's type (2 for half, 4 otherwise), in channel order.
// While it lives, tinyexr's requests on this thread for the next plane's size
// are served from it, and its frees of those are ignored.
class ExrPlaneReservation {
public:
    ExrPlaneReservation(Allocator* allocator, uint64_t texels, const int* types, int count);
    ~ExrPlaneReservation();
    ExrPlaneReservation(const ExrPlaneReservation&) = delete;
    ExrPlaneReservation& operator=(const ExrPlaneReservation&) = delete;

    // False when the allocator could not give the block.
    bool held() const { return mBlock != nullptr; }
    // The block's size for these planes.
    static uint64_t bytes(uint64_t texels, const int* types, int count);

    // The next plane when it is of `size` bytes, else null.
    void* take(size_t size);
    bool owns(const void* pointer) const;

private:
    Allocator* mAllocator;
    uint8_t* mBlock = nullptr;
    uint64_t mBytes = 0;
    uint64_t mTexels;
    const int* mTypes;
    int mCount;
    int mNext = 0;
    uint64_t mOffset = 0;
    ExrPlaneReservation* mOuter;
};

// tinyexr's malloc, calloc and free.
void* exr_malloc(size_t size);
void* exr_calloc(size_t count, size_t size);
void exr_free(void* pointer);

}  // namespace qel
