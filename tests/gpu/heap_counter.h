#pragma once
// Counts heap allocations made by the calling thread between begin and end
// (malloc, calloc, realloc and the aligned forms), to show that a path does
// not touch the heap.
#include <cstdint>

namespace qel::test {

void begin_heap_count();
uint64_t end_heap_count();
// The same, less the requests with which the table of the driver's live blocks
// grew meanwhile (gpu/vulkan/vk_driver_blocks.h): a one-off at a new peak of
// what the driver holds, in whichever frame the driver's threads let that
// peak fall. What the driver asks for as it records stays counted.
uint64_t end_recording_count();

}  // namespace qel::test
