#pragma once
// LinearAllocator (bump allocation, rewind to a saved offset) and
// LinearAllocatorScope (rewinds the allocator at its end; only the scope that took
// the lock rewinds a locked allocator).
#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"

namespace qel {

class LinearAllocator : public Allocator {
public:
    LinearAllocator(Allocator* parent, uint32_t capacity);
    LinearAllocator(Allocator& parent, uint32_t capacity) : LinearAllocator(&parent, capacity) {}
    ~LinearAllocator() override = default;
    LinearAllocator(const LinearAllocator&) = delete;
    LinearAllocator& operator=(const LinearAllocator&) = delete;

    // Bump allocation aligned on the absolute address. An allocation that would
    // reach the end of the buffer logs "LinearAllocator: linear allocator out of
    // memory." and returns null (at least one byte always stays free).
    void* allocate(uint64_t size, uint32_t alignment) override;
    // Refused: logs "Linear allocator doesn't allow reallocations." and returns null.
    void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;
    // Does nothing: memory comes back by rewinding.
    void deallocate(void* pointer) override;
    // Always 0.
    uint64_t allocation_size(void* pointer) override;

    // Sets the offset to a value saved earlier; logs when a scope holds the lock.
    void reset(uint32_t mark);

    uint32_t offset() const { return mOffset; }
    bool is_locked() const { return mLocked != 0; }
    uint32_t capacity() const { return mBuffer.mSize; }
    Allocator* parent() const { return mParent; }

    // Read and written directly by LinearAllocatorScope and the string cache.
    Allocator* mParent;
    uint32_t mOffset = 0;
    uint8_t mLocked = 0;
    RawVector<uint8_t> mBuffer;
};

class LinearAllocatorScope {
public:
    // A scope on the calling thread's linear allocator (memory_globals); it does
    // nothing when the thread has not registered.
    explicit LinearAllocatorScope(bool lock = true);
    explicit LinearAllocatorScope(LinearAllocator* allocator, bool lock = true);
    explicit LinearAllocatorScope(LinearAllocator& allocator, bool lock = true)
        : LinearAllocatorScope(&allocator, lock) {}
    ~LinearAllocatorScope();
    LinearAllocatorScope(const LinearAllocatorScope&) = delete;
    LinearAllocatorScope& operator=(const LinearAllocatorScope&) = delete;

    LinearAllocator* allocator() const { return mAllocator; }
    LinearAllocator& operator*() const { return *mAllocator; }
    LinearAllocator* operator->() const { return mAllocator; }
    uint32_t mark() const { return mMark; }
    bool took_lock() const { return mTookLock != 0; }

private:
    LinearAllocator* mAllocator;
    uint32_t mMark = 0;
    uint8_t mTookLock = 0;
};

}  // namespace qel
