#pragma once
// An allocator that refuses every block above a size, as one under a memory
// limit would; what it gives comes from the process allocator.
#include <cstdint>

#include "core/allocator.h"
#include "core/memory_globals.h"

namespace qel::test {

class CappedAllocator : public Allocator {
public:
    explicit CappedAllocator(uint64_t cap) : mCap(cap) {}
    void* allocate(uint64_t size, uint32_t alignment) override {
        return size > mCap ? nullptr : heap()->allocate(size, alignment);
    }
    void* reallocate(void* p, uint64_t size, uint32_t alignment) override {
        return size > mCap ? nullptr : heap()->reallocate(p, size, alignment);
    }
    void deallocate(void* p) override { heap()->deallocate(p); }
    uint64_t allocation_size(void* p) override { return heap()->allocation_size(p); }
    void set_cap(uint64_t cap) { mCap = cap; }

private:
    static Allocator* heap() { return memory_globals::system_allocator(); }
    uint64_t mCap;
};

}  // namespace qel::test
