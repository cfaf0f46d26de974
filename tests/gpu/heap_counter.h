#pragma once
// Counts heap allocations made by the calling thread between begin and end
// (malloc, calloc, realloc and the aligned forms), to show that a path does
// not touch the heap.
#include <cstdint>

namespace qel::test {

void begin_heap_count();
uint64_t end_heap_count();

}  // namespace qel::test
