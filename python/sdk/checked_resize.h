#pragma once
// Resizing an engine Vector from Python. The Vector does not notice a refused
// allocation and would write through a null block; here the storage is taken
// first, and a refusal raises MemoryError with the array as it was.
#include <cstdint>
#include <cstring>
#include <new>

#include "core/vector.h"

namespace qel::sdk {

template <typename T>
void resize_or_raise(Vector<T>& array, uint32_t size) {
    if (size > array.mCapacity) {
        const uint32_t capacity = Vector<T>::grown_capacity(array.mCapacity, size);
        constexpr uint32_t alignment = alignof(T) > 8 ? static_cast<uint32_t>(alignof(T)) : 8u;
        void* block = array.mAllocator->allocate(static_cast<uint64_t>(capacity) * sizeof(T), alignment);
        if (!block) throw std::bad_alloc();
        // Elements move as bytes, as the Vector itself moves them.
        if (array.mData && array.mSize)
            std::memcpy(block, static_cast<const void*>(array.mData), static_cast<size_t>(array.mSize) * sizeof(T));
        array.mAllocator->deallocate(array.mData);
        array.mData = static_cast<T*>(block);
        array.mCapacity = capacity;
    }
    array.resize(size);
}

}  // namespace qel::sdk
