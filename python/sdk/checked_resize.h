#pragma once
// Resizing an engine Vector from Python: a refused allocation raises
// MemoryError with the array as it was.
#include <cstdint>
#include <new>

#include "core/vector.h"

namespace qel::sdk {

template <typename T>
void resize_or_raise(Vector<T>& array, uint32_t size) {
    if (!array.resize(size)) throw std::bad_alloc();
}

}  // namespace qel::sdk
