#pragma once
// A short-lived array on the calling thread's stack allocator (the table
// allocator on a thread that has not registered), freed at the end of scope.
#include <cstdint>
#include <cstring>

#include "core/memory_globals.h"
#include "core/stack_allocator.h"
#include "gpu/graphics_api.h"

namespace qel::vk_backend {

template <typename T>
class ScratchArray {
public:
    explicit ScratchArray(uint32_t count) : mCount(count) {
        mAllocator = memory_globals::thread_stack_allocator();
        if (!mAllocator) mAllocator = GraphicsAPI::get_allocator();
        if (count) {
            mData = static_cast<T*>(mAllocator->allocate(uint64_t(count) * sizeof(T), alignof(T) > 8 ? alignof(T) : 8));
            if (mData) std::memset(static_cast<void*>(mData), 0, uint64_t(count) * sizeof(T));
            else mCount = 0;
        }
    }
    ~ScratchArray() {
        if (mData) mAllocator->deallocate(mData);
    }
    ScratchArray(const ScratchArray&) = delete;
    ScratchArray& operator=(const ScratchArray&) = delete;

    T* data() { return mData; }
    T& operator[](uint32_t i) { return mData[i]; }
    uint32_t size() const { return mCount; }

private:
    Allocator* mAllocator;
    T* mData = nullptr;
    uint32_t mCount;
};

}  // namespace qel::vk_backend
