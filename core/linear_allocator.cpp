// LinearAllocator and LinearAllocatorScope.
#include "core/linear_allocator.h"

#include "core/bits.h"
#include "core/log.h"
#include "core/memory_globals.h"

namespace qel {

LinearAllocator::LinearAllocator(Allocator* parent, uint32_t capacity) : mParent(parent), mBuffer(parent, capacity) {}

void* LinearAllocator::allocate(uint64_t size, uint32_t alignment) {
    // A zero-byte request returns null and leaves the offset untouched.
    if (size == 0) return nullptr;
    const uint64_t bufferSize = mBuffer.mSize;
    if (mOffset >= bufferSize) QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
    const uintptr_t p = reinterpret_cast<uintptr_t>(mBuffer.mData) + mOffset;
    // The gap bytes before the block are skipped, so the returned block starts at p plus gap.
    const uint64_t gap = alignment_gap(p, alignment);
    // Computed in 64 bits so that no size can wrap past the end of the buffer.
    if (static_cast<uint64_t>(mOffset) + size + gap >= bufferSize) {
        QEL_ASSERT_MSG("LinearAllocator: linear allocator out of memory.");
        return nullptr;
    }
    // The sum is below the 32-bit buffer size here, so the narrowing keeps it; e.g. offset 10, gap
    // 6, size 20 moves the offset to 36.
    mOffset += static_cast<uint32_t>(size + gap);
    return reinterpret_cast<void*>(p + gap);
}

void* LinearAllocator::reallocate(void*, uint64_t, uint32_t) {
    QEL_ASSERT_MSG("Linear allocator doesn't allow reallocations.");
    return nullptr;
}

void LinearAllocator::deallocate(void*) {}

uint64_t LinearAllocator::allocation_size(void*) { return 0; }

void LinearAllocator::reset(uint32_t mark) {
    if (mLocked) QEL_ASSERT_MSG("Linear Allocator: Cannot reset a locked linear allocator.");
    mOffset = mark;
}

LinearAllocatorScope::LinearAllocatorScope(bool lock)
    : LinearAllocatorScope(memory_globals::thread_linear_allocator(), lock) {}

LinearAllocatorScope::LinearAllocatorScope(LinearAllocator* allocator, bool lock) : mAllocator(allocator) {
    if (!mAllocator) return;
    // The offset at construction is the point this scope rewinds to when it ends.
    mMark = mAllocator->mOffset;
    // Only the outermost locking scope takes the lock; nested scopes find it held and leave it.
    if (lock && !mAllocator->mLocked) {
        mAllocator->mLocked = 1;
        mTookLock = 1;
    }
}

LinearAllocatorScope::~LinearAllocatorScope() {
    if (!mAllocator) return;
    if (mAllocator->mLocked) {
        // The lock is cleared before reset so that reset does not log the locked case.
        if (mTookLock) {
            mAllocator->mLocked = 0;
            mAllocator->reset(mMark);
        }
        // Locked by an enclosing scope: its blocks stay until that scope ends.
    } else {
        // With no lock, every scope rewinds to its own mark.
        mAllocator->reset(mMark);
    }
}

}  // namespace qel
